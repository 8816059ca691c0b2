#!/usr/bin/env python3
"""Reads sanitised page HTML as a browser-like parser does and reports anything outside
the allow-lists.

Input on standard input: a JSON array of HTML texts. Output on standard output: a JSON
array with one list of findings per text (empty when the text is clean). Python's own
html.parser does the reading, so the check does not share a line of code with the
sanitiser it judges.
"""
import html
import json
import re
import sys
from html.parser import HTMLParser

ALLOWED_TAGS = {
    "p", "br", "hr", "div", "blockquote", "pre",
    "h1", "h2", "h3", "h4", "h5", "h6",
    "b", "strong", "i", "em", "u", "s", "strike", "sub", "sup", "span", "font", "code", "tt",
    "ul", "ol", "li",
    "table", "thead", "tbody", "tfoot", "tr", "td", "th", "caption", "colgroup", "col",
    "a", "img",
}
GLOBAL_ATTRIBUTES = {
    "style", "class", "id", "align", "valign", "width", "height", "colspan", "rowspan",
    "cellpadding", "cellspacing", "border", "color", "bgcolor", "face", "size", "dir", "lang",
}
TAG_ATTRIBUTES = {"a": {"href"}, "img": {"src", "alt", "title"}}
CSS_PROPERTIES = {
    "color", "background-color", "font-size", "font-weight", "font-style", "font-family",
    "text-align", "text-decoration", "text-indent", "line-height", "letter-spacing",
    "word-spacing", "margin", "margin-top", "margin-bottom", "margin-left", "margin-right",
    "padding", "padding-top", "padding-bottom", "padding-left", "padding-right", "border",
    "border-top", "border-bottom", "border-left", "border-right", "border-color",
    "border-style", "border-width", "border-collapse", "border-spacing", "vertical-align",
    "white-space", "list-style-type", "width", "height", "max-width", "max-height",
}
URL_PREFIXES = ("zirova-page:", "zirova-video:", "zirova-image:", "qrc:", "#")
EMBEDDED_IMAGE = re.compile(r"^data:image/(png|jpeg|jpg|gif|bmp|webp)[;,]", re.IGNORECASE)
RELATIVE_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9._-]*$")


def url_is_allowed(value):
    # What a browser would fetch: blanks and controls inside a URL are dropped.
    url = re.sub(r"[\x00-\x20\x7f-\x9f\s]", "", html.unescape(value))
    if url == "" or url.lower().startswith(URL_PREFIXES):
        return True
    if EMBEDDED_IMAGE.match(url):
        return True
    return bool(RELATIVE_NAME.match(url)) and ".." not in url


def style_findings(value):
    findings = []
    for declaration in value.split(";"):
        if not declaration.strip():
            continue
        if ":" not in declaration:
            findings.append("style piece without a property: %r" % declaration)
            continue
        prop, val = declaration.split(":", 1)
        prop = prop.strip().lower()
        low = val.lower()
        if prop not in CSS_PROPERTIES:
            findings.append("css property %r" % prop)
        if "url(" in low or "expression(" in low or "\\" in val or "/*" in val:
            findings.append("active css %r" % val)
    return findings


class Oracle(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.findings = []

    def check_tag(self, tag, attrs):
        if tag not in ALLOWED_TAGS:
            self.findings.append("tag <%s>" % tag)
            return
        for name, value in attrs:
            allowed = GLOBAL_ATTRIBUTES | TAG_ATTRIBUTES.get(tag, set())
            if name not in allowed or name.startswith("on"):
                self.findings.append("attribute %s on <%s>" % (name, tag))
                continue
            if value is None:
                continue
            if name in ("href", "src") and not url_is_allowed(value):
                self.findings.append("url %r" % value)
            if name == "style":
                self.findings.extend(style_findings(value))

    def handle_starttag(self, tag, attrs):
        self.check_tag(tag, attrs)

    def handle_startendtag(self, tag, attrs):
        self.check_tag(tag, attrs)

    def handle_endtag(self, tag):
        if tag not in ALLOWED_TAGS:
            self.findings.append("end tag </%s>" % tag)


def findings_for(text):
    oracle = Oracle()
    oracle.feed(text)
    oracle.close()
    return oracle.findings


def main():
    texts = json.load(sys.stdin)
    json.dump([findings_for(text) for text in texts], sys.stdout)


if __name__ == "__main__":
    main()
