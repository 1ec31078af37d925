"""Text added to the standard library's encodings package in every
installation: the runtime imports it first, from the search path, while it
initialises."""


# The packager cannot know where an installation will be, so its bytecode
# names each module by its place in the installation (lib/app.d/pkg/mod.py).
# From here on every module of the installation is renamed as it is loaded
# to the source path beside the file its __file__ names, as the runtime's
# own loader renames bytecode that moved with its source; inspect.getmodule
# on a frame, loggers named after the calling module, warnings and
# tracebacks then find the module as under the interpreter. Bytecode from
# anywhere else keeps the names it was compiled with.
FRAME_NAMES = b"""

# Added by assemble.py.
def _pylaunch_name_frames():
    import _imp
    import sys
    import zipimport
    try:
        from _frozen_importlib_external import FileFinder, SourcelessFileLoader, _get_supported_file_loaders
    except ImportError:
        # A runtime whose import machinery is made otherwise starts all the
        # same, with the names as compiled.
        return

    # Where the installation is: this package's file, less the name its
    # bytecode was given.
    given = _pylaunch_name_frames.__code__.co_filename
    if given.startswith("/") or not __file__.endswith("/" + given + "c"):
        return
    top = __file__[:-len(given) - 2]

    def renamed(code, within):
        # Returns code under its absolute name when its name is the one the
        # packager gave to that file (within), or to a file of that archive
        # (within ending in a slash).
        if not code.co_filename.startswith("/"):
            name = top + "/" + code.co_filename
            if name == within or within.endswith("/") and name.startswith(within):
                _imp._fix_co_filename(code, name)
        return code

    class InstalledSourcelessFileLoader(SourcelessFileLoader):
        def get_code(self, fullname):
            return renamed(super().get_code(fullname), self.path[:-1])

    class installed_zipimporter(zipimport.zipimporter):
        def get_code(self, fullname):
            return renamed(super().get_code(fullname), self.archive + "/")

        def get_filename(self, fullname):
            # The file that get_code takes first, found without building its
            # code, as the runtime's own method does for every module spec:
            # in the installation's own archives, whose bytecode the packager
            # wrote for this runtime, the first file is the one it takes.
            if not self.archive.startswith(top + "/"):
                return super().get_filename(fullname)
            try:
                files = self._get_files() if hasattr(self, "_get_files") else self._files
                path = zipimport._get_module_path(self, fullname)
                for suffix, _, _ in zipimport._zip_searchorder:
                    if path + suffix in files:
                        return files[path + suffix][0]
            except (AttributeError, TypeError, ValueError):
                pass
            return super().get_filename(fullname)

    loaders = [(InstalledSourcelessFileLoader if loader is SourcelessFileLoader else loader, suffixes)
               for loader, suffixes in _get_supported_file_loaders()]
    for i, hook in enumerate(sys.path_hooks):
        if hook is zipimport.zipimporter:
            sys.path_hooks[i] = installed_zipimporter
        elif getattr(hook, "__name__", "") == "path_hook_for_FileFinder":
            sys.path_hooks[i] = FileFinder.path_hook(*loaders)
    # The finders made so far would go on using the runtime's own loaders: a
    # directory's is given the new one (which spares listing the directory
    # again), any other is made anew through the hooks.
    for path, finder in list(sys.path_importer_cache.items()):
        try:
            if type(finder) is not FileFinder:
                raise TypeError
            finder._loaders = [(suffix, InstalledSourcelessFileLoader if loader is SourcelessFileLoader else loader)
                               for suffix, loader in finder._loaders]
        except (AttributeError, TypeError, ValueError):
            if finder is not None:
                del sys.path_importer_cache[path]

    # What the runtime loaded before this package's end: its functions and
    # the methods of its classes hold their code.
    function = type(renamed)
    for module in list(sys.modules.values()):
        spec = getattr(module, "__spec__", None)
        loader = getattr(spec, "loader", None)
        if type(loader) is SourcelessFileLoader:
            within = loader.path[:-1]
        elif type(loader) is zipimport.zipimporter:
            within = loader.archive + "/"
        else:
            continue
        for value in list(vars(module).values()):
            for item in list(vars(value).values()) if isinstance(value, type) else [value]:
                if isinstance(item, function):
                    renamed(item.__code__, within)


_pylaunch_name_frames()
del _pylaunch_name_frames
"""
