"""The `quarvex` command line: one module per subcommand, the group in main.py."""
