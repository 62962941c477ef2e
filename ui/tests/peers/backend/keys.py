"""The built-in AES key and IV the stand-in shares with the application.

One name each: ZYVRA_BUILTIN_AES_KEY and ZYVRA_BUILTIN_AES_IV, the build settings' own names. A
test of a build with other values hands them over in the environment; without them the
stand-in uses the shipped defaults, read from the build's setting file so the two never differ.
"""

import os
import re

SETTINGS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..",
                        "cmake", "BuiltinAes.cmake")
KEY_NAME = "ZYVRA_BUILTIN_AES_KEY"
IV_NAME = "ZYVRA_BUILTIN_AES_IV"


def _shipped(name):
    with open(SETTINGS, encoding="utf-8") as settings:
        match = re.search(r'set\(%s "([^"]*)"' % name, settings.read())
    if match is None:
        raise RuntimeError("no default of %s in %s" % (name, SETTINGS))
    return match.group(1)


def _value(name):
    return os.environ.get(name) or _shipped(name)


def key():
    return _value(KEY_NAME)


def iv():
    return _value(IV_NAME)
