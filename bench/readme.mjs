// Writes the latest results (bench/results/latest.json) into the section
// "## Benchmarks" at the end of README.md, which this suite owns; the rest of
// the file is left as it is.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const readmePath = path.join(REPO, 'README.md');
const result = JSON.parse(fs.readFileSync(path.join(REPO, 'bench', 'results', 'latest.json'), 'utf8'));
const table = fs.readFileSync(path.join(REPO, 'bench', 'results', 'latest.md'), 'utf8');

const m = result.machine;
const section = `## Benchmarks

\`make bench\` measures what a user of the host and the page feels, each figure next to the best
reference doing the same work on the same machine in the same run (alternating rounds, medians): a
trivial C program for start-up, nginx for the GET routes, a C program doing the same durable write for
PUT, an empty page and a page of two no-op timers in the same Chromium for the page. It prints the table
below and writes it, with every sample, to \`bench/results/latest.json\`; \`bench/README.md\` says how
each figure is taken.

Latest run: ${result.date.slice(0, 10)}, ${m.cores} cores (${m.cpu}, load average ${m.loadAverage[0]} at the end), host
pool of ${m.serverThreads} threads and as many nginx workers, ${result.durationS} s.

${table}`;

const text = fs.readFileSync(readmePath, 'utf8');
const at = text.search(/^## Benchmarks\s*$/m);
const head = at < 0 ? text.replace(/\n*$/, '\n\n') : text.slice(0, at);
fs.writeFileSync(readmePath, head + section);
