"""Gives sysconfig and gettext the installation's places in an installation.

The launcher leaves sys.prefix and the other prefixes empty, and the paths
that the standard library builds from them are then relative: sysconfig's
get_path("stdlib") would be lib/python3.X and gettext's default directory
share/locale, both found from whatever directory the application is run
in, which may be someone else's. The assembler ends the installation's
sysconfig and gettext with a call of place_sysconfig or place_gettext on
their own namespace; each changes nothing where the prefixes are set (an
interpreter's run).

In an installation, then:

- sysconfig's scheme paths are made from the installation's directory (the
  executable's) in place of the prefixes, and the standard library's own
  (stdlib, platstdlib) are sys._stdlib_dir, where its modules' files are
  named: lib_dir, or the executable of a one-file installation. A caller's
  own vars are honoured as before; the configuration variables (prefix,
  base, ...) stay the prefixes' own.
- gettext looks for a domain's translations, when no directory is given,
  in the installation's share/locale and then in the system's
  /usr/share/locale, the interpreter's default when it is built for /usr.
"""

import os
import sys

# Where the system's translations are: the C library's own default.
SYSTEM_LOCALE_DIR = "/usr/share/locale"
# The variables by which sysconfig's schemes name the prefixes.
_BASES = ("base", "platbase", "installed_base", "installed_platbase")


def installation():
    """Returns (the installation's directory, the standard library's place)
    when the prefixes are empty and sys._stdlib_dir is absolute, else None."""
    stdlib_dir = getattr(sys, "_stdlib_dir", None)
    if sys.prefix or sys.exec_prefix or sys.base_prefix or sys.base_exec_prefix \
            or not isinstance(stdlib_dir, str) or not stdlib_dir.startswith("/"):
        return None
    return os.path.dirname(stdlib_dir), stdlib_dir


def sysconfig_paths(namespace, directory, stdlib_dir):
    """Replaces get_paths in sysconfig's namespace with one that makes the
    scheme's paths from directory where the caller gives no prefix, and
    gives stdlib_dir for a standard-library path whose template the
    caller's vars do not touch."""
    get_paths = namespace["get_paths"]
    schemes = namespace["_INSTALL_SCHEMES"]

    def installed_get_paths(scheme=get_paths.__defaults__[0], vars=None, expand=True):
        if not expand:
            return get_paths(scheme, vars, expand)
        given = dict(vars) if vars else {}
        paths = get_paths(scheme, dict({base: directory for base in _BASES}, **given), expand)
        for key in ("stdlib", "platstdlib"):
            template = schemes[scheme].get(key, "")
            if any("{%s}" % base in template for base in _BASES) \
                    and not any("{%s}" % name in template for name in given):
                paths[key] = stdlib_dir
        return paths

    installed_get_paths.__name__ = get_paths.__name__
    installed_get_paths.__qualname__ = get_paths.__qualname__
    installed_get_paths.__doc__ = get_paths.__doc__
    installed_get_paths.__module__ = get_paths.__module__
    namespace["get_paths"] = installed_get_paths


def gettext_places(namespace, directories):
    """Makes gettext's find in namespace look in directories, in order,
    when it is given no directory, and its default directory the last."""
    find = namespace["find"]

    def installed_find(domain, localedir=None, languages=None, all=False):
        if localedir is not None:
            return find(domain, localedir, languages, all)
        found = []
        for directory in directories:
            got = find(domain, directory, languages, all)
            if not all and got:
                return got
            found += [f for f in (got if all else []) if f not in found]
        return found if all else None

    installed_find.__name__, installed_find.__qualname__ = find.__name__, find.__qualname__
    installed_find.__doc__, installed_find.__module__ = find.__doc__, find.__module__
    namespace["find"] = installed_find
    namespace["_default_localedir"] = directories[-1]


def place_sysconfig(namespace):
    """Gives sysconfig's namespace the running installation's places, if it
    is one."""
    places = installation()
    if places is not None:
        sysconfig_paths(namespace, *places)


def place_gettext(namespace):
    """Gives gettext's namespace the running installation's places, if it
    is one."""
    places = installation()
    if places is not None:
        gettext_places(namespace, [os.path.join(places[0], "share", "locale"), SYSTEM_LOCALE_DIR])
