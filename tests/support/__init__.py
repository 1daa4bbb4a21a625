"""Test support: the local stand-in of the Trelvane service and helpers."""
