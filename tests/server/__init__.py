"""The test release server and its proxies, imported as server.* with tests/
on the path."""
