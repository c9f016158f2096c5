"""Writes a UTF-8 text in an ANSI code page with CR LF line ends (the terms and privacy texts).

usage: convert_text.py SOURCE CODE_PAGE OUT

Fails when a character has no place in the code page, so that a text never ships with
replacement marks.
"""

import sys


def main():
    source, code_page, out = sys.argv[1:4]
    with open(source, encoding='utf-8') as f:
        text = f.read().lstrip('\ufeff')
    text = text.replace('\r\n', '\n').replace('\n', '\r\n')
    with open(out, 'wb') as f:
        f.write(text.encode('cp' + code_page, errors='strict'))


if __name__ == '__main__':
    main()
