#!/usr/bin/python3
"""Copies the built page and adds a script to its entry document: make_probe_page.py PAGE SCRIPT OUT."""
import os
import shutil
import sys

page, script, out = sys.argv[1:4]
shutil.rmtree(out, ignore_errors=True)
shutil.copytree(page, out)
name = os.path.basename(script)
shutil.copyfile(script, os.path.join(out, name))
index = os.path.join(out, "index.html")
with open(index, encoding="utf-8") as handle:
    html = handle.read()
if "</body>" not in html:
    raise SystemExit("the page's index.html has no </body>")
html = html.replace("</body>", '<script src="/' + name + '"></script></body>', 1)
with open(index, "w", encoding="utf-8") as handle:
    handle.write(html)
