"""The store's health figures, in the order ``get_health`` gives them.

The extension carries the engine's one table of them: the client's reply
parser and ``lumarith info`` read it here, so that a figure added to the
engine's table needs nothing in Python. Each field is ``(name, kind)``: a
"count" is an int, a "ratio" a float.
"""

from lumarith._lumarith import HEALTH_FIELDS

FIELDS = HEALTH_FIELDS

# The Python type of each kind of figure.
KINDS = {"count": int, "ratio": float}
