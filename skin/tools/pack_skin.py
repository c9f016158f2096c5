"""Packs the layouts and pictures into the skin archive (deflated PKZIP).

usage: pack_skin.py LAYOUT_DIR PICTURE_DIR OUT_ZIP

The members are the files named in LAYOUT_DIR/layouts.txt and PICTURE_DIR/pictures.txt, in
that order, with a fixed time stamp so that the archive only changes with its content. Before
writing, every picture a layout names must be a member (compared without regard to case, as
the program looks members up).
"""

import os
import re
import sys
import xml.etree.ElementTree as ElementTree
import zipfile

MEMBER_COUNT = 200
STAMP = (2024, 1, 1, 0, 0, 0)
FILE_FORM = re.compile(r"file='([^']*)'")


def listed(directory, index):
    with open(os.path.join(directory, index), encoding='utf-8') as f:
        return [line.strip() for line in f if line.strip()]


def pictures_named(xml_bytes):
    if not xml_bytes:
        return []
    names = []
    for element in ElementTree.fromstring(xml_bytes).iter():
        for attribute, value in element.attrib.items():
            if not attribute.endswith('image') or not value:
                continue
            found = FILE_FORM.search(value)
            names.append(found.group(1) if found else value)
    return names


def main():
    layout_dir, picture_dir, out_zip = sys.argv[1:4]
    members = [(name, os.path.join(layout_dir, name)) for name in listed(layout_dir, 'layouts.txt')]
    members += [(name, os.path.join(picture_dir, name))
                for name in listed(picture_dir, 'pictures.txt')]
    if len(members) != MEMBER_COUNT:
        raise SystemExit('the skin archive must hold %d members, not %d' % (MEMBER_COUNT, len(members)))
    known = {name.lower() for name, _ in members}
    if len(known) != len(members):
        raise SystemExit('two members of the skin archive have the same name')
    for name, path in members[:]:
        if not name.endswith('.xml'):
            continue
        with open(path, 'rb') as f:
            data = f.read()
        for picture in pictures_named(data):
            if picture.lower() not in known:
                raise SystemExit('%s names the picture "%s", which is not a member' % (name, picture))
    temporary = out_zip + '.part'
    with zipfile.ZipFile(temporary, 'w', compression=zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for name, path in members:
            with open(path, 'rb') as f:
                data = f.read()
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            archive.writestr(info, data)
    os.replace(temporary, out_zip)


if __name__ == '__main__':
    main()
