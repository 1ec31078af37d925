"""Names the installation's code after its place, from the moment the
runtime imports the encodings package, which ends with an import of this
module.

The packager cannot know where an installation will be, so its bytecode
names each module by its place in the installation (lib/app.d/pkg/mod.py).
From here on every module of the installation is renamed as it is loaded to
the source path beside the file its __file__ names, as the runtime's own
loader renames bytecode that moved with its source; inspect.getmodule on a
frame, loggers named after the calling module, warnings and tracebacks then
find the module as under the interpreter. Bytecode from anywhere else keeps
the names it was compiled with, and so does everything where this module
was not compiled under its place in an installation (an interpreter's run,
or a one file, whose importer names its modules itself).
"""

import _imp
import sys
import zipimport


def installation_top(code_name, file_name):
    """Returns the installation's directory where a module whose bytecode
    was given code_name (relative, as the packager gives it) was loaded from
    file_name, its compiled file; None where the module was compiled under
    any other name."""
    if code_name.startswith("/") or not file_name.endswith("/" + code_name + "c"):
        return None
    return file_name[:-len(code_name) - 2]


def renamer(top):
    """Returns renamed(code, within): code under its absolute name when its
    name is the one that the packager gave to the file within, or to a file
    of the archive within (ending in a slash), else code as it is."""
    def renamed(code, within):
        if not code.co_filename.startswith("/"):
            name = top + "/" + code.co_filename
            if name == within or within.endswith("/") and name.startswith(within):
                _imp._fix_co_filename(code, name)
        return code
    return renamed


def name_frames(top, modules=None, path_hooks=None, path_importer_cache=None):
    """Makes the search path's loaders name the bytecode of the installation
    at top after its place, and renames the code of what is loaded already:
    modules, path_hooks and path_importer_cache are the runtime's own unless
    given."""
    try:
        from _frozen_importlib_external import FileFinder, SourcelessFileLoader, _get_supported_file_loaders
    except ImportError:
        # A runtime whose import machinery is made otherwise starts all the
        # same, with the names as compiled.
        return
    modules = sys.modules if modules is None else modules
    path_hooks = sys.path_hooks if path_hooks is None else path_hooks
    path_importer_cache = sys.path_importer_cache if path_importer_cache is None else path_importer_cache
    renamed = renamer(top)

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
    for i, hook in enumerate(path_hooks):
        if hook is zipimport.zipimporter:
            path_hooks[i] = installed_zipimporter
        elif getattr(hook, "__name__", "") == "path_hook_for_FileFinder":
            path_hooks[i] = FileFinder.path_hook(*loaders)
    # The finders made so far would go on using the runtime's own loaders: a
    # directory's is given the new one (which spares listing the directory
    # again), any other is made anew through the hooks.
    for path, finder in list(path_importer_cache.items()):
        try:
            if type(finder) is not FileFinder:
                raise TypeError
            finder._loaders = [(suffix, InstalledSourcelessFileLoader if loader is SourcelessFileLoader else loader)
                               for suffix, loader in finder._loaders]
        except (AttributeError, TypeError, ValueError):
            if finder is not None:
                del path_importer_cache[path]

    # What the runtime loaded before: the functions of its modules and the
    # methods of their classes hold their code.
    function = type(renamed)
    for module in list(modules.values()):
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


def _name_frames_of_this_installation():
    # This module is compiled like the installation's others: its own name
    # tells where the installation is.
    top = installation_top(_name_frames_of_this_installation.__code__.co_filename, __file__)
    if top is not None:
        name_frames(top)


_name_frames_of_this_installation()
del _name_frames_of_this_installation
