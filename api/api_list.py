"""The API list (api/trel_api.def) as the scripts read it: one Entry per TREL_API(...), in the
list's order. An entry may span lines; comments are skipped. A line that starts an entry but
does not parse is an error, so no function is left out unseen.

    import api_list
    for e in api_list.entries():
        e.result, e.name, e.params, e.outcome, e.neutral, e.kinds
"""
import collections
import os
import re

DEF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trel_api.def")

Entry = collections.namedtuple("Entry", "result name params outcome neutral kinds")

_ENTRY = re.compile(r"TREL_API\(\s*([^,]+?)\s*,\s*(\w+)\s*,\s*\(([^)]*)\)\s*,\s*(\w+)\s*,"
                    r"\s*(\"[^\"]*\"|[^,\s]+)\s*,\s*\(([^)]*)\)\s*\)")


def entries(path=DEF):
    with open(path) as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    found = list(_ENTRY.finditer(text))
    if len(found) != text.count("TREL_API("):
        raise SystemExit("%s: an entry that does not read as TREL_API(result, name, (args), "
                         "outcome, neutral, (kinds))" % path)
    out = []
    for m in found:
        kinds = tuple(k.strip() for k in m.group(6).split(",") if k.strip())
        out.append(Entry(m.group(1), m.group(2), m.group(3).strip(), m.group(4), m.group(5),
                         kinds))
    return out
