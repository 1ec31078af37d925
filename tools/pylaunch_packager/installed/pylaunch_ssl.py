"""The running system's certificates for an installation's bundled OpenSSL
(--portable), from the moment ssl is imported: the installation's ssl ends
with an import of this module.

The bundled OpenSSL looks for certificates where the build machine keeps
them; where the running system has none there, SSLContext's
load_default_certs also loads those at the usual places of the major
distributions.
"""

import os
import sys

import _ssl
import ssl

SYSTEM_CA_FILES = (
    "/etc/ssl/certs/ca-certificates.crt",                 # Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   # RHEL, Fedora, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  # RHEL, Fedora
    "/etc/ssl/ca-bundle.pem",                             # SUSE
    "/var/lib/ca-certificates/ca-bundle.pem",             # SUSE
    "/etc/ssl/cert.pem",                                  # Alpine
)
SYSTEM_CA_DIRS = ("/etc/ssl/certs", "/etc/pki/tls/certs")
# The auxiliary vector's entry that marks a privileged start.
AT_SECURE = 23


def privileged_start(auxv="/proc/self/auxv"):
    """Returns whether the kernel marked this start as privileged (AT_SECURE:
    setuid, setgid or file capabilities), where OpenSSL reads no variable of
    the environment. A vector that cannot be read (a capability start cannot
    open its own) counts as privileged."""
    try:
        with open(auxv, "rb") as f:
            data = f.read()
    except OSError:
        return True
    for at in range(0, len(data) - 15, 16):
        if int.from_bytes(data[at:at + 8], sys.byteorder) == AT_SECURE:
            return int.from_bytes(data[at + 8:at + 16], sys.byteorder) != 0
    return True


def system_ca_locations(privileged=None, files=SYSTEM_CA_FILES, dirs=SYSTEM_CA_DIRS):
    """Returns the system's (cafile, capath), or (None, None) when OpenSSL's
    own places exist: its defaults, or SSL_CERT_FILE and SSL_CERT_DIR where
    OpenSSL heeds them, which a privileged start does not."""
    if privileged is None:
        privileged = privileged_start()
    if privileged:
        _, cafile, _, capath = _ssl.get_default_verify_paths()
        own = os.path.isfile(cafile) or os.path.isdir(capath)
    else:
        paths = ssl.get_default_verify_paths()
        own = paths.cafile or paths.capath
    if own:
        return None, None
    cafile = next((f for f in files if os.path.isfile(f)), None)
    capath = next((d for d in dirs if os.path.isdir(d)), None) if cafile is None else None
    return cafile, capath


def with_system_certificates(load_default_certs):
    """Returns SSLContext.load_default_certs that, after load_default_certs,
    loads the system's certificates where OpenSSL's own places are not."""
    def system_load_default_certs(self, purpose=ssl.Purpose.SERVER_AUTH):
        load_default_certs(self, purpose)
        cafile, capath = system_ca_locations()
        if cafile or capath:
            self.load_verify_locations(cafile=cafile, capath=capath)
    system_load_default_certs.__name__ = system_load_default_certs.__qualname__ = "load_default_certs"
    return system_load_default_certs


ssl.SSLContext.load_default_certs = with_system_certificates(ssl.SSLContext.load_default_certs)
