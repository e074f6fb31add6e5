"""A local, read-only browser view of one capture (`quarvex view`).

`api.Capture` answers the page's questions about one open `Log`;
`app.create_app` puts it behind a per-run token as an ASGI application;
`app.serve` runs it on the loopback interface with uvicorn. Starlette and
uvicorn are the `viewer` extra and are imported only by `app`.
"""
