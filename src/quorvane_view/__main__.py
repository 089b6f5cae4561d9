"""python -m quorvane_view SLIDE_OR_FOLDER: the same as quorvane-view."""

import sys

from .server import main

sys.exit(main())
