"""What goes into an installation: each module reads one kind of tree and
yields its files as (path, name, stat, top) entries, name relative to the
tree with '/'."""
