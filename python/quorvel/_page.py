"""What every page of quorvel shares: the head (a Content-Security-Policy that forbids every load
and every script, the style), the footer, escaping, and the charts' rules (matplotlib, drawn as
inline SVG with text kept as text, in fonts that hold the plant's Chinese point names)."""
from __future__ import annotations

import functools
import html
import io
import re
import warnings
from typing import Any

from ._core import __version__

CSP = "default-src 'none'; style-src 'unsafe-inline'; img-src data:"

# Latin first, then fonts that hold the plant's Chinese point names (Debian: fonts-noto-cjk), so
# that those show as text wherever one of them is installed, not as empty boxes.
LATIN_FONTS = ("DejaVu Sans", "Liberation Sans", "Arial")
CJK_FONTS = ("Noto Sans CJK SC", "Noto Sans SC", "Source Han Sans SC", "Microsoft YaHei", "PingFang SC",
             "WenQuanYi Micro Hei")
FONT_STACK = ", ".join(f'"{f}"' for f in (*LATIN_FONTS, *CJK_FONTS)) + ", sans-serif"

STYLE = """
body { font-family: FONT_STACK; margin: 0 auto; max-width: 72em;
       padding: 1em 2em 3em; color: #1b1b1b; background: #fff; line-height: 1.4; }
h1 { font-size: 1.6em; margin-bottom: .2em; }
h2 { font-size: 1.25em; margin-top: 2em; border-bottom: 1px solid #ccc; padding-bottom: .2em; }
dl.facts { display: grid; grid-template-columns: max-content 1fr; gap: .2em 1.2em; margin: 1em 0; }
dl.facts dt { font-weight: bold; }
dl.facts dd { margin: 0; }
table { border-collapse: collapse; margin: .5em 0; }
th, td { padding: .25em .7em; border-bottom: 1px solid #e3e3e3; text-align: left; }
th { background: #f3f3f3; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.faulted td { background: #fdf1d6; font-weight: bold; }
figure { margin: 1em 0; }
figure svg { max-width: 100%; height: auto; }
figcaption { color: #444; font-size: .92em; max-width: 60em; }
dl.key dt { font-weight: bold; margin-top: .6em; }
dl.key dd { margin-left: 1.5em; }
footer { margin-top: 3em; color: #666; font-size: .85em; }
.note { color: #555; }
""".replace("FONT_STACK", FONT_STACK)


def _e(text: Any) -> str:
    return html.escape(str(text), quote=True)


# Bidirectional-text controls: from a name or an id they could reorder the text around it.
_BIDI_CONTROLS = re.compile("[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]")


def _neutral(text: Any) -> str:
    """Text for what cannot isolate a part of it (the page's title, the charts): its bidirectional
    controls written out as escapes."""
    return _BIDI_CONTROLS.sub(lambda m: f"\\u{ord(m.group()):04x}", str(text))


def _d(text: Any) -> str:
    """A value from the request or the result in the page: escaped and isolated, so that its
    direction stays inside it."""
    return f"<bdi>{_e(text)}</bdi>"


def _matplotlib():
    try:
        with warnings.catch_warnings():
            # matplotlib before 3.11 builds its formula parser with names that pyparsing 3.3
            # deprecates: a warning about matplotlib's code that our callers can do nothing about
            warnings.filterwarnings("ignore", message=r"'\w+' deprecated - use '\w+'", category=DeprecationWarning)
            import matplotlib
            from matplotlib.figure import Figure
    except ImportError as e:
        raise ImportError("the HTML report draws its charts with matplotlib: pip install 'quorvel[report]' "
                          "(or pip install matplotlib)", name=e.name) from e
    return matplotlib, Figure


@functools.lru_cache(maxsize=None)
def _chart_fonts() -> list[str]:
    """The charts' font families: DejaVu Sans (matplotlib's own), then the CJK fonts present, which
    matplotlib falls back to glyph by glyph; the SVG names them all for the browser."""
    from matplotlib import font_manager

    manager = font_manager.fontManager
    present = {f.name for f in manager.ttflist}
    if not present.intersection(CJK_FONTS):
        # matplotlib's font list is a cache made when it first ran; fonts installed since are added.
        known = {f.fname for f in manager.ttflist}
        for path in font_manager.findSystemFonts():
            if path not in known:
                try:
                    manager.addfont(path)
                except (OSError, RuntimeError, ValueError):
                    pass
        present = {f.name for f in manager.ttflist}
    return ["DejaVu Sans", *(f for f in CJK_FONTS if f in present)]


def _rc(salt: str) -> dict:
    return {
        "svg.fonttype": "none",  # text stays text: smaller, selectable, and found by the page's search
        "svg.hashsalt": salt,  # distinct ids per chart, since several SVGs share one page
        "text.parse_math": False,  # point names are data: a "$" is not the start of a formula
        "font.family": _chart_fonts(),
        "font.size": 9,
        "axes.spines.top": False,
        "axes.spines.right": False,
    }


def _log_scale(ax, minor: bool = True) -> None:
    """A log scale on the y axis of `ax` whose tick labels are plain numbers. matplotlib's own log labels are
    formulas ("$10^{1}$"), which the pages' `text.parse_math: False` would print as raw text."""
    from matplotlib.ticker import LogFormatter, NullLocator

    class PlainLogFormatter(LogFormatter):
        # matplotlib still decides which ticks get a label; only the label's text is ours
        def __call__(self, x, pos=None):
            return f"{x:g}" if super().__call__(x, pos) else ""

    ax.set_yscale("log")
    ax.yaxis.set_major_formatter(PlainLogFormatter())
    if minor:
        ax.yaxis.set_minor_formatter(PlainLogFormatter(labelOnlyBase=False))
    else:
        ax.yaxis.set_minor_locator(NullLocator())  # minor log ticks cost most of the drawing time


def _svg(fig, name: str, title: str, desc: str, tight: bool = True) -> str:
    """The figure as an inline <svg> element carrying its title and description for screen readers."""
    buf = io.StringIO()
    with warnings.catch_warnings():
        # Without a CJK font matplotlib measures a Chinese name with DejaVu's boxes; the text stays
        # text in the SVG, and the browser draws it with the page's font stack.
        warnings.filterwarnings("ignore", message=r"Glyph \d+ .*missing from (current )?font", category=UserWarning)
        fig.savefig(buf, format="svg", bbox_inches="tight" if tight else None,
                    metadata={"Date": None, "Creator": None, "Format": None, "Type": None})
    text = buf.getvalue()
    text = text[text.index("<svg"):]
    text = re.sub(r"<!--.*?-->", "", text, flags=re.S)
    text = re.sub(r"<metadata>.*?</metadata>", "", text, flags=re.S)
    tag_end = text.index(">")
    head = (f' id="{name}" role="img" aria-labelledby="{name}-title {name}-desc"'
            f'><title id="{name}-title">{_e(_neutral(title))}</title><desc id="{name}-desc">{_e(_neutral(desc))}</desc>')
    return text[:tag_end] + head + text[tag_end + 1:]


def head(title: str, kind: str, *, style: str = STYLE, refresh: int | None = None) -> list[str]:
    """The page's lines up to its <body>: "<title> - quorvel <kind>" (the title's bidirectional
    controls written out), the CSP, and a meta refresh every `refresh` seconds when given."""
    return [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        f'<meta http-equiv="Content-Security-Policy" content="{CSP}">',
        *([f'<meta http-equiv="refresh" content="{int(refresh)}">'] if refresh is not None else []),
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{_e(_neutral(title))} - quorvel {_e(kind)}</title><style>{style}</style></head><body>",
    ]


def footer(refresh: int | None = None, *, written: str | None = None, after: str = "") -> list[str]:
    """The page's last lines: the version, and that the page loads nothing (a refreshing page:
    when it was written and how often it reloads itself); `after` is HTML."""
    if refresh is None:
        text = (f"Made by quorvel {_e(__version__)}. This page is self-contained: it loads nothing and runs "
                "no script.")
    else:
        when = f"written {_e(written)}; " if written is not None else ""
        text = (f"quorvel {_e(__version__)}; {when}this page reloads itself every {int(refresh)} s and loads "
                "nothing else.")
    return [f"<footer>{text}{after}</footer>", "</body></html>"]
