"""Text added to the standard library's ssl module by --portable."""


# The bundled OpenSSL looks for certificates where the build machine keeps
# them; where the running system has none there, its ssl module tries the
# usual places of the major distributions.
PORTABLE_SSL = b"""

# Added by assemble.py --portable.
_SYSTEM_CA_FILES = (
    "/etc/ssl/certs/ca-certificates.crt",                 # Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   # RHEL, Fedora, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  # RHEL, Fedora
    "/etc/ssl/ca-bundle.pem",                             # SUSE
    "/var/lib/ca-certificates/ca-bundle.pem",             # SUSE
    "/etc/ssl/cert.pem",                                  # Alpine
)
_SYSTEM_CA_DIRS = ("/etc/ssl/certs", "/etc/pki/tls/certs")


def _privileged_start():
    # Returns whether the kernel marked this start as privileged (AT_SECURE,
    # entry 23 of the auxiliary vector: setuid, setgid or file capabilities),
    # where OpenSSL reads no variable of the environment. A vector that cannot
    # be read (a capability start cannot open its own) counts as privileged.
    import sys
    try:
        with open("/proc/self/auxv", "rb") as auxv:
            data = auxv.read()
    except OSError:
        return True
    for at in range(0, len(data) - 15, 16):
        if int.from_bytes(data[at:at + 8], sys.byteorder) == 23:
            return int.from_bytes(data[at + 8:at + 16], sys.byteorder) != 0
    return True


def _system_ca_locations():
    # Returns the system's (cafile, capath), or (None, None) when OpenSSL's
    # own places exist: its defaults, or SSL_CERT_FILE and SSL_CERT_DIR where
    # OpenSSL heeds them, which a privileged start does not.
    import os
    if _privileged_start():
        _, cafile, _, capath = _ssl.get_default_verify_paths()
        own = os.path.isfile(cafile) or os.path.isdir(capath)
    else:
        paths = get_default_verify_paths()
        own = paths.cafile or paths.capath
    if own:
        return None, None
    cafile = next((f for f in _SYSTEM_CA_FILES if os.path.isfile(f)), None)
    capath = next((d for d in _SYSTEM_CA_DIRS if os.path.isdir(d)), None) if cafile is None else None
    return cafile, capath


_load_default_certs_of_openssl = SSLContext.load_default_certs


def _load_default_certs(self, purpose=Purpose.SERVER_AUTH):
    _load_default_certs_of_openssl(self, purpose)
    cafile, capath = _system_ca_locations()
    if cafile or capath:
        self.load_verify_locations(cafile=cafile, capath=capath)


SSLContext.load_default_certs = _load_default_certs
"""
