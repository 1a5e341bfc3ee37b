"""The GUI tests' screen reader, imported as gui.* with tests/ on the path."""
