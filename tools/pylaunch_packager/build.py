"""Writes an installation into its staging directory: the plan that the
sources give, then what the written files need from the system, then the
steps over the written installation, and the load check of its entry
point."""

import os

from .destinations.onefile import write_onefile
from .left_out import add_hint
from .load_check import check_provided, load_check
from .plan import plan_installation
from .portable import make_portable
from .reachable import prune
from .stripping import strip_runtime_extensions
from .summary import size_text
from .sources.system_libraries import launcher_libraries, provider_modules, system_libraries
from .writing import write


def assemble(options, staging, name, suffixes):
    """Writes the installation into staging, where the launcher already is
    as name; returns its plan, which the summary reads."""
    plan = plan_installation(options, name, os.path.getsize(os.path.join(staging, name)), suffixes)
    check_provided(plan, options, suffixes)
    if options.only_used:
        prune(plan, options, suffixes)
        add_hint(plan)
    write(plan, staging, plan.placements, suffixes)
    if not options.keep_debug:
        strip_runtime_extensions(plan, staging)
    if options.portable:
        write(plan, staging, launcher_libraries(plan, staging, name), suffixes)
    write(plan, staging, system_libraries(plan, staging, name), suffixes)
    if options.portable:
        write(plan, staging, provider_modules(plan, staging), suffixes)
        make_portable(plan, staging, name)
    # A one-file installation in the directory form that is packed next.
    if options.load_check:
        load_check(plan, options, staging, name)
    if options.layout == "onefile":
        members, size = write_onefile(staging, name, suffixes)
        plan.notes.append("one file %s: the launcher and %d members after it, %s" % (
            name, members, size_text(size)))
    return plan
