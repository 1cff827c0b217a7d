"""Sphinx configuration of tovela's documentation site (built by ``./dev docs``).

The pages document the installed package (``pip install --group docs .``), never the
source tree: the extension modules exist only in the installed copy.
"""

from __future__ import annotations

import doctest
import re

import tovela

project = "tovela"
author = "the tovela developers"
copyright = "the tovela developers"
release = tovela.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
]

exclude_patterns = ["_build", "examples"]
templates_path = ["_templates"]
html_static_path = ["_static"]
html_css_files = ["tovela.css"]

# --- references ---------------------------------------------------------------------------
# Every explicit reference must resolve: an unknown :func: or :class: target, or a type in a
# signature that names nothing, is a warning and -W makes it a failure. The build runs
# offline, so the peers' inventories cannot be fetched; their names are let through below
# by prefix, everything of tovela's own must resolve.
nitpicky = True
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|np|numpy\.typing|NDArray|ArrayLike|npt)(\..*|\[.*)?"),
    (r"py:.*", r"(shapely|dask|da|distributed|Delayed|matplotlib)(\..*)?"),
    (r"py:.*", r"(collections\.abc|typing|types|os)\..*"),
    # The package's alias of float64 arrays, unexpanded in one signature.
    (r"py:class", r"F64"),
]
# Single backticks in docstrings link where the name is an object of the module and stay
# emphasised text otherwise: numpydoc docstrings also put parameter names in single
# backticks (see _module_link below).
default_role = "tovela-autolink"

# --- API reference ------------------------------------------------------------------------
autosummary_generate = True
autosummary_imported_members = False
autodoc_typehints = "signature"
autodoc_typehints_format = "short"
autodoc_preserve_defaults = True
autodoc_member_order = "bysource"
# The member tables come from the class template, so numpydoc adds none of its own.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

# --- doctests -----------------------------------------------------------------------------
# Only the pages' own ``.. doctest::`` blocks run here: the docstrings' Examples run with
# the test suite, in the namespace of their modules.
doctest_test_doctest_blocks = ""
doctest_global_setup = """
import numpy as np
import tovela
"""
doctest_default_flags = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE

# --- gallery ------------------------------------------------------------------------------
sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": re.escape("/plot_"),
    "ignore_pattern": r"__init__\.py",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "matplotlib_animations": False,
    "image_scrapers": ("matplotlib",),
    # A script that raises fails the build (the default, stated so nobody turns it off).
    "abort_on_example_error": False,
    "only_warn_on_example_error": False,
    "show_memory": False,
    "min_reported_time": 0,
}

# --- pages --------------------------------------------------------------------------------
html_theme = "pydata_sphinx_theme"
html_title = f"tovela {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_sidebars = {"index": [], "install": [], "raw": []}
html_show_sourcelink = False
html_last_updated_fmt = ""


# --- names imported into other modules ------------------------------------------------------
# Objects are documented under their public names (``tovela.MappedPixels``), while a
# docstring of ``tovela.dask`` or ``tovela.geometry`` names them as its module sees them.
# An unresolved Python reference is retried under the public name of the object it imports
# as; a single-backtick name that is no documented object (a local import, a peer's name)
# stays plain code. Explicit roles (:func:, :class:, :meth:) and names spelled ``tovela.…`` must
# resolve, or the build fails.


def _import(name: str) -> object:
    from sphinx.ext.autosummary import import_by_name

    return import_by_name(name)[1]


def _documented(env) -> list[tuple[str, object]]:
    cache = getattr(env, "_tovela_documented", None)
    if cache is None:
        cache = []
        for name in env.get_domain("py").objects:
            if name.startswith("tovela"):
                try:
                    cache.append((name, _import(name)))
                except (Exception, BaseExceptionGroup):  # not importable
                    pass
        env._tovela_documented = cache
    return cache


def _resolve_imported(app, env, node, contnode):
    if node.get("refdomain") != "py":
        return None
    target = node["reftarget"]
    scopes = [node.get("py:class"), node.get("py:module")]
    for scope in [f"{s}." for s in scopes if s] + [""]:
        try:
            obj = _import(scope + target)
        except (Exception, BaseExceptionGroup):  # a group: one error per attempt
            continue
        for name, documented in _documented(env):
            if documented is obj or (callable(obj) and documented == obj):
                return env.get_domain("py").resolve_xref(
                    env, node["refdoc"], app.builder, node["reftype"], name, node, contnode
                )
        break
    if node["reftype"] == "obj" and not target.startswith("tovela"):
        return contnode
    return None


# --- every public name has a page ------------------------------------------------------------
# The reference lists names by hand, in an order that reads well; a name added to a module's
# __all__ without a line in api/index.rst fails the build instead of going undocumented.
PUBLIC_MODULES = ("tovela", "tovela.shapes", "tovela.mesh", "tovela.io", "tovela.dask")


def _check_reference_complete(app, env):
    import importlib

    from sphinx.util import logging

    py = env.get_domain("py")
    documented = set(py.objects) | set(py.modules)
    for module_name in PUBLIC_MODULES:
        module = importlib.import_module(module_name)
        for name in module.__all__:
            if f"{module_name}.{name}" not in documented:
                logging.getLogger(__name__).warning(
                    "%s.%s is public (in __all__) but has no entry in api/index.rst",
                    module_name,
                    name,
                    location="api/index",
                )


# --- docstrings numpydoc cannot parse ---------------------------------------------------------
# numpydoc reports an unknown section or a malformed one as a Python warning, which Sphinx's
# -W does not see; passed on as a Sphinx warning it fails the build like any other.


def _numpydoc_warnings_fail_the_build():
    import warnings

    from sphinx.util import logging

    log = logging.getLogger("numpydoc")
    warnings.filterwarnings("always", module=r"numpydoc(\..*)?")
    previous = warnings.showwarning

    def show(message, category, filename, lineno, file=None, line=None):
        if "numpydoc" in str(filename):
            log.warning("numpydoc: %s", message)
        else:
            previous(message, category, filename, lineno, file, line)

    warnings.showwarning = show


# --- single backticks ---------------------------------------------------------------------------
# Like autosummary's autolink, but a name is looked up in the current module only, never in
# the current class: in a method's docstring a parameter `shape` or `size` would otherwise
# link to the class's attribute of that name. A name spelled `tovela.…` stays a reference
# even when it imports nothing, so a misspelt one fails the build.


def _module_link():
    from docutils import nodes
    from sphinx.ext.autosummary import AutoLink, import_by_name

    class ModuleLink(AutoLink):
        def run(self):
            role = self.env.get_domain("py").role("obj")
            objects, errors = role(
                "obj",
                self.rawtext,
                self.text,
                self.lineno,
                self.inliner,
                self.options,
                self.content,
            )
            if errors:
                return objects, errors
            xref = objects[0]
            name = xref["reftarget"]
            module = self.env.ref_context.get("py:module")
            prefixes = [None]
            if module and name != module and not name.startswith(f"{module}."):
                prefixes.insert(0, module)
            try:
                import_by_name(name, prefixes)
            except (Exception, BaseExceptionGroup):  # a group: one error per attempt
                if name.startswith("tovela."):
                    return objects, errors  # meant as a reference: it must resolve
                literal = xref[0]
                objects[0] = nodes.emphasis(
                    self.rawtext, literal.astext(), classes=literal["classes"]
                )
            return objects, errors

    return ModuleLink()


def setup(app):
    app.add_role("tovela-autolink", _module_link())
    _numpydoc_warnings_fail_the_build()
    app.connect("missing-reference", _resolve_imported)
    app.connect("env-check-consistency", _check_reference_complete)
