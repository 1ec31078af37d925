"""The ELF tools beside the package (tools/retarget.py, tools/shared_libraries.py
and tools/image_report.py, which keep their own command lines), imported
from the directory that holds the package whatever the caller's path is."""

import os
import sys


_TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if _TOOLS not in sys.path:
    sys.path.insert(0, _TOOLS)

import image_report  # noqa: E402
import retarget  # noqa: E402
import shared_libraries  # noqa: E402

__all__ = ["image_report", "retarget", "shared_libraries"]
