"""Read Process Monitor PML logs without Windows.

    import quarvex_reader

    with quarvex_reader.open_log("capture.pml") as log:
        print(log.event_count, log.system_details())
        hits = log.filter({"AND": [["process_name", "regex", "^cmd\\.exe$"],
                                   ["operation", "regex", "^CreateFile$"]]})
        for event in log.events(hits, ["timestamp", "operation", "path", "result"]):
            print(event)

`Log` is a thin, documented layer over the native `QuarvexReaderCore` (which
stays available, unchanged, for callers that want the raw interface).
"""

from ._version import __version__
from ._zelkor import QuarvexReaderCore
from .log import DEFAULT_FIELDS, Log, open_log

__all__ = ["QuarvexReaderCore", "Log", "open_log", "DEFAULT_FIELDS", "__version__"]
