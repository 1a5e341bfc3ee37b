"""The command-line tests and their harness, imported as cli.* with tests/
on the path (the cli tests' PYTHONPATH in tests/CMakeLists.txt)."""
