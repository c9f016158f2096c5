"""Writes the language variants of the skin layouts from one template per layout.

usage: make_layouts.py LAYOUT_DIR TEXT_DIR OUT_DIR

A template holds {{key}} for a text of the language (from TEXT_DIR/<language>.json, put into
the XML escaped) and {{@name}} / {{@name:arg:...}} for the shared attribute sets below, so that
every page draws its cards, buttons and bars alike. Every output is checked to be well-formed.
"""

import json
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# Language tables and the suffix of their per-language layout files.
SUFFIX = {'en': '', 'zh_tw': '_TC', 'de': '_DE', 'fr': '_FR', 'it': '_IT', 'ja': '_JP',
          'nl': '_NL', 'zh_cn': '_CHS', 'pt': '_PT', 'es': '_ES'}

PER_LANGUAGE = ('UISkin', 'Diskinfo', 'FwUpdate', 'LifeSpan', 'SecurityErase')

# Layouts that only some languages have their own copy of; the others use the English file.
SHARED = {
    'Smart': (('Smart_ES.xml', 'en'), ('Smart_TC.xml', 'zh_tw'), ('Smart.xml', 'zh_cn')),
    'DataMigration': (('DataMigration.xml', 'en'), ('DataMigration_TC.xml', 'zh_tw'),
                      ('DataMigration_CHS.xml', 'zh_cn')),
    'AboutUs': (('AboutUs.xml', 'en'), ('AboutUs_CHS.xml', 'zh_cn')),
    'SoftWareService': (('SoftWareService.xml', 'en'), ('SoftWareService_CHS.xml', 'zh_cn')),
}

INK = '#FF1F2937'
MUTED = '#FF6B7280'
ACCENT = '#FF2F7DF6'
ACCENT_LO = '#FF1E62D0'


def combo(normal, hot, pushed):
    corner = "corner='6,6,34,6'"
    return ('normalimage="file=\'%s\' %s" hotimage="file=\'%s\' %s" pushedimage="file=\'%s\' %s" '
            'disabledimage="file=\'%s\' %s fade=\'120\'" textpadding="10,0,40,0" '
            'textcolor="%s" disabledtextcolor="#FF8B94A0" itemfont="0" itemtextcolor="%s" '
            'dropboxsize="0,220"' % (normal, corner, hot, corner, pushed, corner, normal, corner,
                                     INK, INK))


PRIMARY_CORNER = "corner='6,6,6,6'"

MACROS = {
    'fonts': lambda t: '\n  '.join([
        '<Font id="0" name="%s" size="14" default="true" />' % t['font'],
        '<Font id="1" name="%s" size="14" bold="true" />' % t['font'],
        '<Font id="2" name="%s" size="20" bold="true" />' % t['font'],
        '<Font id="3" name="%s" size="12" />' % t['font'],
        '<Font id="4" name="%s" size="16" bold="true" />' % t['font'],
        '<Font id="5" name="%s" size="22" bold="true" />' % t['font'],
        '<Font id="6" name="%s" size="34" />' % t['font']]),
    'header': lambda t, title, subtitle: (
        '<VerticalLayout height="54">\n'
        '    <Label height="32" font="2" textcolor="%s" text="%s" />\n'
        '    <Label height="22" textcolor="%s" text="%s" />\n'
        '  </VerticalLayout>' % (INK, escape(t[title]), MUTED, escape(t[subtitle]))),
    'card': lambda t: 'bkcolor="#FFFFFFFF" bordercolor="#FFE1E6EC" bordersize="1" borderround="10,10"',
    'key': lambda t: 'textcolor="%s"' % MUTED,
    'value': lambda t: 'font="1" textcolor="%s"' % INK,
    'tab': lambda t: ('align="left" textpadding="58,0,8,0" font="0" hottextcolor="#FFFFFFFF" '
                      'selectedtextcolor="#FFFFFFFF" hotimage="left_btn_mouseover.png" '
                      'selectedimage="left_btn_selected.png"'),
    'combo': lambda t: combo('tgt_combo_default.png', 'combo_mouseover.png', 'combo_mousedown.png'),
    'tgtcombo': lambda t: combo('tgt_combo_default.png', 'Tgt_combo_mouseover.png',
                                'tgt_combo_mousedown.png'),
    'primary': lambda t: (
        'normalimage="file=\'btn_normal.png\' {c}" hotimage="file=\'btn_mouse_over.png\' {c}" '
        'pushedimage="file=\'btn_mouse_down.png\' {c}" '
        'disabledimage="file=\'btn_normal.png\' {c} fade=\'90\'" font="1" '
        'textcolor="#FFFFFFFF" disabledtextcolor="#FFF4F7FD"'.format(c=PRIMARY_CORNER)),
    'secondary': lambda t: (
        'bkcolor="#FFFFFFFF" bordercolor="#FFC6CED8" bordersize="1" borderround="6,6" font="0" '
        'textcolor="%s" hottextcolor="%s" pushedtextcolor="%s" disabledtextcolor="#FFA9B1BC"'
        % (INK, ACCENT, ACCENT_LO)),
    'radio': lambda t: ('align="left" textpadding="36,0,0,0" font="0" textcolor="%s" '
                        'hottextcolor="%s" disabledtextcolor="#FFA9B1BC"' % (INK, ACCENT)),
    'progress': lambda t: (
        'min="0" max="100" value="0" hor="true" bkcolor="#FFE3E8EE" borderround="8,8" '
        'foreimage="file=\'progress_fore.png\' corner=\'6,6,6,6\'" font="3" align="center" '
        'textcolor="%s"' % INK),
    'partition': lambda t: (
        'group="partition" visible="false" font="1" textcolor="%s" hottextcolor="%s" '
        'selectedtextcolor="#FFFFFFFF" bkcolor="#FFF1F4F8" borderround="6,6" '
        'selectedimage="file=\'btn_normal.png\' corner=\'6,6,6,6\'"' % (INK, ACCENT)),
    'column': lambda t, width: (
        'font="1" textcolor="#FF4B5563" align="left" textpadding="6,0,4,0" '
        'normalimage="file=\'list_header_sep.png\' dest=\'%d,0,%d,34\'"'
        % (int(width) - 2, int(width))),
}


def escape(text):
    return (text.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')
            .replace('"', '&quot;'))


PLACEHOLDER = re.compile(r'\{\{(@?)([A-Za-z0-9_:]+)\}\}')


def expand(template, texts, source):
    def one(match):
        macro, body = match.group(1), match.group(2)
        if macro:
            name, *args = body.split(':')
            return MACROS[name](texts, *args)
        if body not in texts:
            raise SystemExit('%s: no text "%s" for language %s' % (source, body, texts['@language']))
        return escape(texts[body])
    return PLACEHOLDER.sub(one, template)


def load_texts(text_dir, language):
    with open(os.path.join(text_dir, language + '.json'), encoding='utf-8') as f:
        texts = json.load(f)
    texts['@language'] = language
    return texts


def main():
    layout_dir, text_dir, out_dir = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    texts = {language: load_texts(text_dir, language) for language in SUFFIX}
    outputs = []
    for stem in PER_LANGUAGE:
        for language, suffix in SUFFIX.items():
            outputs.append((stem, stem + suffix + '.xml', language))
    for stem, variants in SHARED.items():
        for name, language in variants:
            outputs.append((stem, name, language))
    written = []
    for stem, name, language in outputs:
        with open(os.path.join(layout_dir, stem + '.xml'), encoding='utf-8') as f:
            template = f.read()
        text = expand(template, texts[language], stem + '.xml')
        try:
            ElementTree.fromstring(text.encode('utf-8'))
        except ElementTree.ParseError as error:
            raise SystemExit('%s (%s): %s' % (name, language, error))
        with open(os.path.join(out_dir, name), 'w', encoding='utf-8', newline='\n') as f:
            f.write(text)
        written.append(name)
    # The data recovery page has no layout in this skin: its file is there and empty.
    open(os.path.join(out_dir, 'DataRecovery.xml'), 'wb').close()
    with open(os.path.join(layout_dir, 'scrollbar.xml'), 'rb') as f:
        data = f.read()
    with open(os.path.join(out_dir, 'scrollbar.xml'), 'wb') as f:
        f.write(data)
    written += ['DataRecovery.xml', 'scrollbar.xml']
    with open(os.path.join(out_dir, 'layouts.txt'), 'w', encoding='utf-8') as f:
        f.write('\n'.join(written) + '\n')


if __name__ == '__main__':
    main()
