"""The one table of release descriptions (tests/driver/release_descriptions.json)
that every installer-side reader is tested with, as the bytes of files."""

import os

DESCRIPTIONS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "driver",
                            "release_descriptions.json")
OTHER_SHA256 = "0" * 63 + "1"


def description_bytes(row, values):
    """A row of DESCRIPTIONS as the bytes of a file (see its "about")."""
    end = row.get("end", "\r\n")
    text = ""
    for index, line in enumerate(row["lines"]):
        for piece in line if isinstance(line, list) else [line]:
            text += piece if isinstance(piece, str) else piece["repeat"] * piece["times"]
        if index < len(row["lines"]) - 1 or row.get("last_end", True):
            text += end
    for name, value in values.items():
        text = text.replace("{" + name + "}", value)
    return text.encode("latin-1")


def release_values(url, size):
    """What the placeholders of DESCRIPTIONS stand for, for the release the
    program's URL names."""
    host, _, path = url[len("https://"):].partition("/")
    version, digest = path.split("/")[2], path.split("/")[3][: -len(".7z")]

    def url_of(sha):
        return f"https://{host}/releases/Quellmark/{version}/{sha}.7z"

    return {"VERSION": version, "HOST": host, "SIZE": str(size), "OTHER_SHA256": OTHER_SHA256, "SHA256": digest,
            "OTHER_URL": url_of(OTHER_SHA256), "URL": url_of(digest),
            "OTHER_CACHE": "Quellmark\\InstallerCache\\" + OTHER_SHA256,
            "CACHE": "Quellmark\\InstallerCache\\" + digest}
