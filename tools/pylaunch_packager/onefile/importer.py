# The importer of a one-file installation. The launcher runs this code as
# the module encodings, the first one that the runtime imports while it
# initialises: it puts a finder over the executable's payload on the
# meta path, before the search path's, and then becomes the payload's own
# encodings package. Only built-in and frozen modules are at hand here.
# Compiled by the packager with the interpreter whose runtime the launcher
# carries, since bytecode is made for one runtime.


def _pylaunch_install_importer(namespace):
    import sys

    import _imp
    import _thread
    import _frozen_importlib as bootstrap
    import _frozen_importlib_external as external
    import _io
    import _pylaunch_payload as payload
    import posix

    top = payload.executable
    suffixes = _imp.extension_suffixes()

    # The places of the search path inside the file, as member prefixes:
    # those that library.dat names, then the lib directory itself, as the
    # launcher composes them for a directory installation.
    text = bytes(payload.data("library.dat")).decode("utf-8", "surrogateescape") \
        if payload.find("library.dat") else None
    roots = ([entry + "/" for entry in text.split(":")] if text is not None else []) + [""]

    def member_of(path):
        # Returns the member prefix (ending in '/', or empty) of a directory
        # path inside the file, or None for any other path.
        if path == top:
            return ""
        if path.startswith(top + "/"):
            return path[len(top) + 1:].rstrip("/") + "/"
        return None

    def fatal(message):
        # One line and status 255, as the launcher ends its own failures.
        # The standard streams do not exist yet while the runtime starts.
        for stream in (getattr(sys, "stdout", None), getattr(sys, "stderr", None)):
            try:
                stream.flush()
            except Exception:
                pass
        posix.write(2, ("Fatal error: %s\n" % message).encode("utf-8", "backslashreplace"))
        posix._exit(255)

    renamed_prefix = "lib/"

    def lazily(make):
        # Returns a function that returns the class that make defines, made
        # on the first call: every class defined here costs each start.
        made = []

        def get():
            if not made:
                made.append(make())
            return made[0]
        return get

    class PayloadLoader:
        """Loads a module from its bytecode member; its code names the
        module's place in the file, as __file__ does."""

        def __init__(self, fullname, member):
            self.name, self.member, self.path = fullname, member, top + "/" + member

        def create_module(self, spec):
            return None

        # The runtime's own, which runs get_code's module from the import
        # system's frames: warnings raised for the importer skip them, and
        # tracebacks leave them out, as for a module in a directory.
        exec_module = external._LoaderBasics.exec_module

        def get_code(self, fullname):
            code = payload.code(self.member)
            # Compiled under its place in a directory installation (lib/...).
            if code.co_filename.startswith(renamed_prefix):
                _imp._fix_co_filename(code, top + "/" + code.co_filename[len(renamed_prefix):])
            return code

        def get_source(self, fullname):
            return None

        def is_package(self, fullname):
            return self.member.rpartition("/")[2].startswith("__init__.")

        def get_filename(self, fullname):
            return self.path

        def get_data(self, path):
            member = member_of(path)
            if member is not None:
                member = member[:-1]
                if payload.find(member):
                    return bytes(payload.data(member))
                raise FileNotFoundError(2, "No such file or directory", path)
            with _io.open_code(path) as f:
                return f.read()

        def get_resource_reader(self, fullname):
            if not self.is_package(fullname):
                return None
            return payload_reader()(self.path.rpartition("/")[0])

    @lazily
    def extension_loader():
        # Defined on the first extension module.
        class PayloadExtensionLoader(PayloadLoader):
            """Loads an extension module through an anonymous memory file, the
            shared libraries it needs first; nothing is written to disk."""

            def create_module(self, spec):
                # Loaded again under the path it was first loaded from, the
                # runtime and the dynamic loader hand back what they hold.
                path = extension_paths.get(self.member)
                if path is None:
                    for library in needed_libraries().get(self.member, ()):
                        load_library(library, spec.name)
                    fd, path = memory_file(self.member, spec.name)
                try:
                    module = _imp.create_dynamic(bootstrap.ModuleSpec(
                        spec.name, external.ExtensionFileLoader(spec.name, path), origin=path))
                except ImportError as e:
                    if getattr(e, "path", None) != path:
                        raise
                    raise ImportError(str(e).replace(path, self.path), name=spec.name, path=self.path) from None
                finally:
                    if self.member not in extension_paths:
                        posix.close(fd)
                extension_paths[self.member] = path
                try:
                    module.__file__ = self.path
                except AttributeError:
                    pass
                return module

            def exec_module(self, module):
                _imp.exec_dynamic(module)
                adapt = adapted.get(self.name)
                if adapt is not None:
                    adapt(module)

            def get_code(self, fullname):
                return None

            def is_package(self, fullname):
                return self.member.rpartition("/")[2].startswith("__init__.")
        return PayloadExtensionLoader

    loaded_libraries, extension_paths, needs = {}, {}, []
    # Two threads importing two modules that need the same library load it
    # once; loading a library loads those it needs, hence reentrant.
    library_lock = _thread.RLock()

    def needed_libraries():
        # {member: [library members in the order they load]}, which the
        # packager wrote from the objects' needed libraries.
        if not needs:
            table = {}
            if payload.find("__pylaunch__/libraries"):
                for line in bytes(payload.data("__pylaunch__/libraries")).decode("utf-8", "surrogateescape").split("\n"):
                    if line:
                        member, _, libraries = line.partition("\t")
                        table[member] = libraries.split("\t") if libraries else []
            needs.append(table)
        return needs[0]

    def load_library(member, module):
        # Loads the library member for the process, or raises ImportError
        # (naming module, which needs it) with the dynamic loader's message.
        with library_lock:
            if member in loaded_libraries:
                return
            fd, path = memory_file(member, module)
            try:
                payload.load_library(path)
            except OSError as e:
                raise ImportError(str(e).replace(path, top + "/" + member), name=module, path=top + "/" + member) from None
            finally:
                posix.close(fd)
            loaded_libraries[member] = path
            if member.startswith("libcrypto.so.3"):
                add_providers(path, module)

    def add_providers(libcrypto, module):
        # OpenSSL loads its provider modules from a directory, and there is
        # none: the bundled ones (ossl-modules/, as --portable brings them)
        # become built-in providers of the bundled libcrypto instead.
        for child in sorted(set(payload.children("ossl-modules/"))):
            member = "ossl-modules/" + child
            if not child.endswith(".so") or payload.find(member) is None:
                continue
            for library in needed_libraries().get(member, ()):
                load_library(library, module)
            fd, path = memory_file(member, module)
            try:
                payload.add_provider(libcrypto, child[:-3], path)
            except OSError as e:
                raise ImportError("Unable to load OpenSSL provider %s from memory: %s" % (member, e),
                                  name=module, path=top + "/" + member) from None
            finally:
                posix.close(fd)

    def load_object(member, opener):
        # Returns what opener(path) returns for the shared library member,
        # which it loads from path (ctypes' and cffi's dlopen of a library
        # inside the file): those it needs first, the same path for the
        # same member, so that the loader hands back what it holds.
        with library_lock:
            path = loaded_libraries.get(member) or extension_paths.get(member)
            if path is not None:
                return opener(path)
            try:
                for library in needed_libraries().get(member, ()):
                    load_library(library, None)
                fd, path = memory_file(member, None)
            except ImportError as e:
                raise OSError(str(e)) from None
            try:
                loaded = opener(path)
            except OSError as e:
                raise OSError(str(e).replace(path, top + "/" + member)) from None
            finally:
                posix.close(fd)
            loaded_libraries[member] = path
            return loaded

    def memory_file(member, module):
        # Returns (fd, /proc/self/fd/N) of a new anonymous memory file
        # holding the member, which the caller closes once the object is
        # loaded from it (the loader keeps its own mapping); or raises
        # ImportError naming module, as an optional import may go without.
        try:
            fd = payload.memory_file(member)
        except OSError as e:
            raise ImportError("Unable to make a memory file for %s: %s" % (member, e.strerror),
                              name=module, path=top + "/" + member) from None
        path = "/proc/self/fd/%d" % fd
        try:
            posix.stat(path)
        except OSError:
            posix.close(fd)
            raise ImportError("Unable to load %s from memory: /proc is not mounted" % member,
                              name=module, path=top + "/" + member) from None
        return fd, path

    @lazily
    def payload_path():
        # Defined when package data is first read.
        class PayloadPath:
            """A file or directory inside the file (importlib.resources'
            Traversable): read from the mapping, never opened on disk."""

            def __init__(self, path):
                self.path = path.rstrip("/")

            def __repr__(self):
                return "PayloadPath(%r)" % self.path

            def __str__(self):
                return self.path

            def __eq__(self, other):
                return isinstance(other, PayloadPath) and other.path == self.path

            def __hash__(self):
                return hash(self.path)

            @property
            def name(self):
                return self.path.rpartition("/")[2]

            @property
            def parent(self):
                return PayloadPath(self.path.rpartition("/")[0])

            def _member(self):
                member = member_of(self.path)
                return None if member is None else member[:-1]

            def is_file(self):
                member = self._member()
                return bool(member) and payload.find(member) is not None

            def is_dir(self):
                member = self._member()
                return member is not None and (member == "" or bool(payload.children(member + "/")))

            def exists(self):
                return self.is_file() or self.is_dir()

            def iterdir(self):
                member = self._member()
                if member is None or not self.is_dir():
                    raise FileNotFoundError(2, "No such file or directory", self.path)
                return iter([PayloadPath(self.path + "/" + child)
                             for child in dict.fromkeys(payload.children(member + "/" if member else ""))])

            def joinpath(self, *descendants):
                path = self.path
                for part in descendants:
                    path = path + "/" + str(part).strip("/")
                return PayloadPath(path)

            __truediv__ = joinpath

            def read_bytes(self):
                member = self._member()
                if not member or payload.find(member) is None:
                    raise FileNotFoundError(2, "No such file or directory", self.path)
                return bytes(payload.data(member))

            def read_text(self, encoding=None, errors=None):
                return str(self.read_bytes(), encoding or "utf-8", errors or "strict")

            def open(self, mode="r", *args, **kwargs):
                stream = _io.BytesIO(self.read_bytes())
                if "b" in mode:
                    return stream
                return _io.TextIOWrapper(stream, *args, **kwargs)

            def resolve(self, strict=False):
                import posixpath
                return PayloadPath(posixpath.normpath(self.path))

            def relative_to(self, other, walk_up=False):
                # walk_up from 3.12, which importlib.metadata passes from 3.13.
                import pathlib
                path = pathlib.PurePosixPath(self.path)
                return path.relative_to(str(other), walk_up=True) if walk_up else path.relative_to(str(other))

            def __fspath__(self):
                return self.path
        return PayloadPath

    @lazily
    def namespace_loader():
        # Defined on the first namespace package inside the file.
        class PayloadNamespaceLoader(external.NamespaceLoader):
            """The runtime's loader of namespace packages, which reads the
            data of a package whose one portion is inside the file."""

            def exec_module(self, module):
                # As the runtime sets it up for a namespace package it found.
                module.__file__ = None

            def get_resource_reader(self, module):
                places = list(self._path)
                if len(places) == 1 and member_of(places[0]) is not None:
                    return payload_reader()(places[0])
                return super().get_resource_reader(module)
        return PayloadNamespaceLoader

    @lazily
    def payload_reader():
        # Defined when package data is first read.
        PayloadPath = payload_path()
        
        class PayloadReader:
            """importlib.resources' reader of a package inside the file."""

            def __init__(self, path):
                self.path = path

            def files(self):
                return PayloadPath(self.path)

            def open_resource(self, resource):
                return self.files().joinpath(resource).open("rb")

            def resource_path(self, resource):
                # Readable at that path, as every file below the executable.
                path = self.path + "/" + resource
                if not self.is_resource(resource):
                    raise FileNotFoundError(2, "No such file or directory", path)
                return path

            def is_resource(self, name):
                return self.files().joinpath(name).is_file()

            def contents(self):
                return (item.name for item in self.files().iterdir())
        return PayloadReader

    @lazily
    def resources_loader():
        # Defined when pkg_resources is imported from the file: its own
        # finders look for distributions on disk, so the loader registers
        # the payload's once the module ran and builds its working set again.
        class PayloadResourcesLoader(PayloadLoader):
            def exec_module(self, module):
                external._LoaderBasics.exec_module(self, module)
                register_resources(module)
        return PayloadResourcesLoader

    def register_resources(resources):
        # Teaches pkg_resources the payload: a provider of its packages'
        # resources and metadata, and a finder of its distributions.
        class PayloadProvider(resources.NullProvider):
            def _member(self, path):
                member = member_of(path)
                return None if member is None else member[:-1]

            def _has(self, path):
                member = self._member(path)
                return member is not None and (payload.find(member) is not None or bool(payload.children(member + "/")))

            def _isdir(self, path):
                member = self._member(path)
                return member is not None and bool(payload.children(member + "/"))

            def _listdir(self, path):
                member = self._member(path)
                return list(dict.fromkeys(payload.children(member + "/"))) if member is not None else []

            def _get(self, path):
                member = self._member(path)
                if not member or payload.find(member) is None:
                    raise FileNotFoundError(2, "No such file or directory", path)
                return bytes(payload.data(member))

        class PayloadFileMetadata(PayloadProvider):
            # An .egg-info file: its PKG-INFO and nothing else.
            def _get_metadata_path(self, name):
                return self.egg_info

            def has_metadata(self, name):
                return name == "PKG-INFO" and payload.find(self._member(self.egg_info)) is not None

            def get_metadata(self, name):
                if name != "PKG-INFO":
                    raise KeyError("No metadata except PKG-INFO is available")
                return self._get(self.egg_info).decode("utf-8", "replace")

        def metadata(location, child):
            member = member_of(location + "/" + child)[:-1]
            kind = PayloadProvider if payload.children(member + "/") else PayloadFileMetadata
            provider = kind.__new__(kind)
            provider.loader, provider.module_path, provider.egg_info = None, location, location + "/" + child
            return provider

        def find(importer, path_item, only=False):
            place = member_of(path_item)
            if place is None:
                return
            location = path_item.rstrip("/")
            for child in dict.fromkeys(payload.children(place)):
                if child.lower().endswith((".egg-info", ".dist-info")):
                    yield resources.Distribution.from_location(location, child, metadata(location, child),
                                                               precedence=resources.DEVELOP_DIST)

        resources.register_loader_type(PayloadLoader, PayloadProvider)
        resources.register_finder(path_finder(), find)
        resources._initialize_master_working_set()

    class PayloadFinder:
        """Finds modules in the payload by name, as the search path's finder
        finds them in a directory installation; nothing is listed."""

        @classmethod
        def find_spec(cls, fullname, path=None, target=None, namespace=False):
            tail = fullname.rpartition(".")[2]
            places = roots if path is None else [m for m in map(member_of, path) if m is not None]
            portions = []
            for place in places:
                base = place + tail
                if not payload.starts(base):
                    continue
                for name, package in ((base + "/__init__", True), (base, False)):
                    for suffix in suffixes:
                        if payload.find(name + suffix):
                            return cls.spec(fullname, name + suffix, package, extension_loader())
                    if payload.find(name + ".pyc"):
                        kind = PayloadLoader if fullname not in adapted else \
                            resources_loader() if adapted[fullname] is None else adapting_loader()
                        return cls.spec(fullname, name + ".pyc", package, kind)
                if payload.children(base + "/"):
                    portions.append(top + "/" + base)
            if portions:
                # A namespace package, whose __path__ follows its parent's as
                # the runtime's own does; its loader reads its data here.
                spec = bootstrap.ModuleSpec(fullname, None, is_package=True)
                spec.submodule_search_locations = portions
                if namespace:
                    return spec
                loader = namespace_loader().__new__(namespace_loader())
                loader._path = external._NamespacePath(fullname, portions, cls.portions)
                spec.loader, spec.submodule_search_locations = loader, loader._path
                return spec
            return None

        @classmethod
        def portions(cls, fullname, path):
            # The namespace path's finder: a namespace package's module spec for its
            # portions under path, whose loader is None, as it expects.
            return cls.find_spec(fullname, path, namespace=True)

        @staticmethod
        def spec(fullname, member, package, kind):
            loader = kind(fullname, member)
            spec = bootstrap.ModuleSpec(fullname, loader, origin=loader.path, is_package=package)
            spec.has_location = True
            if package:
                spec.submodule_search_locations = [loader.path.rpartition("/")[0]]
            return spec

        @classmethod
        def invalidate_caches(cls):
            pass

    @lazily
    def path_finder():
        # Defined on the first place inside the file that a finder is asked for.
        class PayloadPathFinder:
            """The finder of one directory inside the file, for the search
            path's machinery: pkgutil lists a package's modules through it."""

            def __init__(self, path):
                self.path = path.rstrip("/")

            def find_spec(self, fullname, target=None):
                return PayloadFinder.find_spec(fullname, [self.path], target)

            def invalidate_caches(self):
                pass

            def iter_modules(self, prefix=""):
                place = member_of(self.path)
                seen = set()
                for child in dict.fromkeys(payload.children(place)):
                    name, package = None, False
                    for suffix in suffixes + [".pyc"]:
                        if child.endswith(suffix):
                            name = child[:-len(suffix)]
                            break
                    if name is None and "." not in child:
                        package = any(payload.find(place + child + "/__init__" + suffix) for suffix in suffixes + [".pyc"])
                        name = child if package else None
                    if name and name != "__init__" and name.isidentifier() and name not in seen:
                        seen.add(name)
                        yield prefix + name, package
        return PayloadPathFinder

    @lazily
    def adapting_loader():
        # Defined when a module that adapted names is imported from the file.
        class PayloadAdaptingLoader(PayloadLoader):
            # Runs the module, then adapts it to the files below the
            # executable.
            def exec_module(self, module):
                external._LoaderBasics.exec_module(self, module)
                adapted[self.name](module)
        return PayloadAdaptingLoader

    # The installation's files below the executable's path: the runtime's
    # functions that take a path are gated (in C, so that other paths cost
    # nothing); one given a path below the executable is served by the
    # files module, loaded then, as a read-only directory of the members.
    files_made = []

    def serve(method, original, *args, **kwargs):
        # The gates' handler: returns what the files module's method makes
        # of the call, the module loaded on the first one (two threads may
        # both load it; the first one's serves).
        if not files_made:
            module = type(sys)("_pylaunch_files")
            exec(payload.code("__pylaunch__/files.pyc"), module.__dict__)
            files_made.append(module.Files(payload, top, load_object))
        return getattr(files_made[0], method)(original, *args, **kwargs)

    def gate(owner, name, first, count, method):
        # Puts the gate of owner's function name in its place.
        setattr(owner, name, payload.gate(getattr(owner, name), serve, method, first, count))

    # _io.open and posix's functions, as the launcher lists them.
    payload.gate_paths(serve)

    def adapt_ssl(ssl):
        # OpenSSL opens the files it is given itself: it gets a sealed copy.
        context = ssl.SSLContext
        for name in ("load_verify_locations", "load_cert_chain", "load_dh_params"):
            gated = payload.gate(getattr(context, name), serve, "ssl_call", 1, 3)

            def method(self, *args, _gated=gated, **kwargs):
                return _gated(self, *args, **kwargs)
            method.__name__ = method.__qualname__ = name
            setattr(context, name, method)

    def adapt_libraries(name):
        # Returns the adaptation of an extension module whose function name
        # hands a library's path to the dynamic loader (ctypes, cffi): a
        # library below the executable is loaded from memory.
        def adapt(module):
            gate(module, name, 0, 1, "library")
        return adapt

    def adapt_resources(common):
        # as_file gives the path below the executable itself, which is
        # readable as it is: nothing is copied.
        import contextlib
        import pathlib

        @contextlib.contextmanager
        def as_path(path):
            yield pathlib.Path(path.path)
        common.as_file.register(payload_path(), as_path)

    adapted = {"ssl": adapt_ssl, "_ctypes": adapt_libraries("dlopen"), "_cffi_backend": adapt_libraries("load_library"),
               "importlib.resources._common": adapt_resources,
               # pkg_resources, and the copy that pip carries (pipdeptree's).
               "pkg_resources": None, "pip._vendor.pkg_resources": None}

    def path_hook(path):
        # The search path's hook: a finder for a place inside the file.
        if member_of(path) is None:
            raise ImportError("not inside the executable", path=path)
        return path_finder()(path)

    sys.path_hooks.insert(0, path_hook)
    at = next((i for i, finder in enumerate(sys.meta_path) if finder is external.PathFinder), len(sys.meta_path))
    sys.meta_path.insert(at, PayloadFinder)

    # From here on this module is the payload's encodings package.
    spec = PayloadFinder.find_spec("encodings")
    if spec is None or spec.loader is None:
        fatal("Payload of executable holds no encodings package!")
    namespace.update(__spec__=spec, __loader__=spec.loader, __file__=spec.origin,
                     __path__=spec.submodule_search_locations, __cached__=None)
    return spec.loader.get_code("encodings")


exec(_pylaunch_install_importer(globals()))
del _pylaunch_install_importer
