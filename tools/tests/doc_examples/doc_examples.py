#!/usr/bin/env python3
"""Keeps the examples of the README and the docs true to the code.

Every fenced block of C++ or shell in a document is taken at its word: the
C++ blocks are written out as one translation unit per document, which the
build compiles and a test runs; the shell blocks are run in order, in one
work folder per document, and the output they show is compared.

A mark, an HTML comment on the line just before the opening fence, says what
a block is.  A C++ block must carry one:

  <!-- cpp: declarations -->            namespace-scope code, compiled
  <!-- cpp: run -->                     statements, compiled into a function
                                        that the test calls
  <!-- cpp: compile only: REASON -->    statements, compiled but not called

A shell block is run unless it is marked

  <!-- sh: not run: REASON -->

Marks that name no reason, or that this script does not know, are errors.
A shell block whose lines start with "$ " is a transcript: each such line is
a command, and the lines up to the next one are what it prints on standard
output, compared exactly; its exit status is not checked.  Any other block is
run as a bash script that must succeed.  The blocks of a document run one
after the other in one work folder that looks like the repository's root
(examples/, scripts/, the built programs at the places given), with the tool
on PATH; variables a block sets stay set for the blocks after it, as in a
reader's shell.

Usage:
  doc_examples.py cpp DOC OUT.cpp NAMESPACE
  doc_examples.py sh DOC WORK SOURCE_DIR TOOL [PLACE=PROGRAM...]
"""
import os
import re
import shutil
import subprocess
import sys

MARK = re.compile(r'^<!--\s*(cpp|sh):\s*(.*?)\s*-->\s*$')
FENCE = re.compile(r'^```(\S*)\s*$')
REASONED = re.compile(r'^(compile only|not run):\s*\S')
CPP_KINDS = ('declarations', 'run', 'compile only')


class Block:
    def __init__(self, language, mark, line, text):
        self.language = language  # the fence's language, "cpp" or "sh"
        self.mark = mark          # the mark's text after "cpp:" or "sh:", or None
        self.line = line          # the line of the block's first text line, from 1
        self.text = text


def blocks(path):
    """The document's C++ and shell blocks, with the mark before each."""
    found, mark, inside = [], None, None
    with open(path, encoding='utf-8') as document:
        lines = document.read().split('\n')
    for number, line in enumerate(lines, start=1):
        fence = FENCE.match(line)
        if inside is not None:
            if line.startswith('```'):
                if inside.language in ('cpp', 'sh'):
                    found.append(inside)
                inside = None
            else:
                inside.text += line + '\n'
            continue
        if fence:
            language = fence.group(1)
            kind = mark.group(1) if mark else None
            if kind is not None and kind != language:
                raise SystemExit(f'{path}:{number}: a {kind} mark before a {language} block')
            inside = Block(language, mark.group(2) if mark else None, number + 1, '')
        if line.strip():
            mark = MARK.match(line)
    if inside is not None:
        raise SystemExit(f'{path}: a block opened and never closed')
    return found


def cpp_kind(path, block):
    """The mark's kind of a C++ block; a missing or unknown mark is an error."""
    if block.mark is None:
        raise SystemExit(f'{path}:{block.line - 1}: a C++ block without a mark '
                         f'(one of: {", ".join(CPP_KINDS)})')
    for kind in CPP_KINDS:
        if block.mark == kind or (kind == 'compile only' and REASONED.match(block.mark)):
            return kind
    raise SystemExit(f'{path}:{block.line - 1}: unknown mark "cpp: {block.mark}" '
                     '(compile only needs a reason after a colon)')


def write_cpp(path, out, namespace):
    """One translation unit of the document's C++ blocks in `namespace`.

    The prelude header doc_examples/NAMESPACE.hpp provides the names the
    blocks use but do not define, in the same namespace.  #line directives
    point the compiler's messages at the document."""
    source = os.path.abspath(path)
    parts = [f'// Written from {os.path.basename(path)} by doc_examples.py.\n',
             '#include "doc_runner.hpp"\n', f'#include "{namespace}.hpp"\n',
             f'namespace {namespace} {{\n']
    runs = []
    for block in blocks(path):
        if block.language != 'cpp':
            continue
        kind = cpp_kind(path, block)
        located = f'#line {block.line} "{source}"\n{block.text}'
        if kind == 'declarations':
            parts.append(located)
            continue
        name = f'block_at_line_{block.line}'
        parts.append(f'void {name}() {{\n{located}}}\n')
        if kind == 'run':
            runs.append(f'    {{"{os.path.basename(path)}:{block.line}", &{name}}},\n')
    parts.append('const bool registered = doc_examples::add({\n' + ''.join(runs) + '});\n')
    parts.append(f'}}  // namespace {namespace}\n')
    text = ''.join(parts)
    if not os.path.exists(out) or open(out, encoding='utf-8').read() != text:
        with open(out, 'w', encoding='utf-8') as written:
            written.write(text)


def transcript(text):
    """A transcript's (command, expected output) pairs."""
    pairs = []
    for line in text.splitlines(keepends=True):
        if line.startswith('$ '):
            pairs.append([line[2:], ''])
        elif pairs:
            pairs[-1][1] += line
        else:
            return None
    return pairs


def prepare_work(work, source, tool, places):
    """A fresh work folder: examples/ and scripts/ of the source, each
    program at its place (a path relative to the folder), the tool on PATH.
    Returns the environment the blocks run with."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, 'bin'))
    for name in ('examples', 'scripts'):
        os.symlink(os.path.join(source, name), os.path.join(work, name))
    os.symlink(tool, os.path.join(work, 'bin', 'mirrowpine-manifest'))
    for place, program in places:
        os.makedirs(os.path.dirname(os.path.join(work, place)), exist_ok=True)
        os.symlink(program, os.path.join(work, place))
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(('AWS_', 'SOURCE_DATE_EPOCH'))}
    env['PATH'] = os.path.join(work, 'bin') + os.pathsep + env.get('PATH', '')
    env['HOME'] = work
    return env


def run(command, work, env):
    """Runs `command` in bash with the variables earlier blocks exported."""
    state = os.path.join(work, '.doc-state')
    script = (f'set -a\n[ -f {state} ] && source {state}\n{command}\n'
              f'export -p > {state}\n')
    return subprocess.run(['bash', '-e', '-o', 'pipefail', '-c', script], cwd=work, env=env,
                          capture_output=True, text=True, timeout=60)


def run_sh(path, work, source, tool, places):
    """Runs the document's shell blocks in order; returns the failures' count."""
    env = prepare_work(work, source, tool, places)
    failures, ran, skipped = 0, 0, 0
    for block in blocks(path):
        if block.language != 'sh':
            continue
        where = f'{path}:{block.line}'
        if block.mark is not None:
            if not block.mark.startswith('not run') or not REASONED.match(block.mark):
                print(f'{path}:{block.line - 2}: unknown mark "sh: {block.mark}" '
                      '(not run: REASON)')
                failures += 1
            skipped += 1
            continue
        ran += 1
        pairs = transcript(block.text)
        if pairs is None:
            done = run(block.text, work, env)
            if done.returncode != 0:
                print(f'{where}: exit status {done.returncode}\n{done.stdout}{done.stderr}')
                failures += 1
            continue
        for command, expected in pairs:
            done = run(command, work, env)
            if done.stdout != expected:
                print(f'{where}: $ {command}expected:\n{expected}got:\n{done.stdout}'
                      f'{done.stderr}')
                failures += 1
    print(f'{path}: {ran} shell blocks run, {skipped} marked not run, {failures} failures')
    return failures


def main(argv):
    if len(argv) == 5 and argv[1] == 'cpp':
        write_cpp(argv[2], argv[3], argv[4])
        return 0
    if len(argv) >= 6 and argv[1] == 'sh':
        places = [place.split('=', 1) for place in argv[6:]]
        if not all(len(place) == 2 for place in places):
            print(__doc__, file=sys.stderr)
            return 2
        absolute = [(place, os.path.abspath(program)) for place, program in places]
        return 1 if run_sh(argv[2], argv[3], os.path.abspath(argv[4]), os.path.abspath(argv[5]),
                           absolute) else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
