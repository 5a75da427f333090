// Helpers of the benchmark suite: process accounting from /proc, starting and
// stopping the host and the nginx reference, running wrk, and statistics.

import { spawn, execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

export const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `ovela-bench-${prefix}-`));
}

// ----- statistics -----

export function quantile(values, q) {
  const s = [...values].sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  const pos = (s.length - 1) * q;
  const lo = Math.floor(pos);
  const hi = Math.ceil(pos);
  return s[lo] + (s[hi] - s[lo]) * (pos - lo);
}
export const median = (values) => quantile(values, 0.5);

// ----- /proc -----

function statFields(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The command name may hold blanks and parentheses: split after the last ')'.
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// utime + stime of a whole process (all its threads), in clock ticks.
export function cpuTicks(pid) {
  const f = statFields(pid);
  return Number(f[11]) + Number(f[12]);
}

// Voluntary plus involuntary context switches summed over every thread.
export function contextSwitches(pid) {
  let sum = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    let text;
    try {
      text = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
    } catch {
      continue;
    }
    for (const m of text.matchAll(/^(?:voluntary|nonvoluntary)_ctxt_switches:\s+(\d+)/gm)) sum += Number(m[1]);
  }
  return sum;
}

export function rssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m);
  return m ? Number(m[1]) : NaN;
}

// The process's proportional share of the memory it maps (shared pages
// divided among the processes that map them).
export function pssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m);
  return m ? Number(m[1]) : NaN;
}

// Every live process below root (root included), from the parent links.
export function processTree(root) {
  const children = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const ppid = Number(statFields(name)[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {}
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    const pid = todo.pop();
    out.push(pid);
    todo.push(...(children.get(pid) ?? []));
  }
  return out;
}

// CPU ticks of a process and all its descendants, per process, so that a
// process that starts or ends inside a window is counted only for its part.
export function treeTicks(root) {
  const ticks = new Map();
  for (const pid of processTree(root)) {
    try {
      ticks.set(pid, cpuTicks(pid));
    } catch {}
  }
  return ticks;
}
export function treeTicksDelta(before, after) {
  let sum = 0;
  for (const [pid, t] of after) sum += t - (before.get(pid) ?? 0);
  return sum;
}

// ----- ports and servers -----

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        resolve(true);
      });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > end) throw new Error(`nothing listens on 127.0.0.1:${port}`);
    await sleep(10);
  }
}

const READY = /INFO Ovela Desktop running url=(http:\/\/\S+) os=/;

// Starts the host with --no-open and a fresh (or given) configuration folder;
// resolves once its log line has arrived. `env` is the host's environment
// (this process's by default); `log()` is everything it has written to its
// standard error so far.
export function startHost(bin, configDir = tempDir('config'), env = process.env) {
  return new Promise((resolve, reject) => {
    const proc = spawn(bin, ['--no-open'], {
      env: { ...env, XDG_CONFIG_HOME: configDir },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    let ready = false;
    const exited = new Promise((r) => proc.once('exit', (code, signal) => r({ code, signal })));
    const onData = (chunk) => {
      err += chunk;
      if (ready) return;
      const m = err.match(READY);
      if (m) {
        ready = true;
        const url = m[1];
        const log = () => err;
        resolve({ proc, pid: proc.pid, url, port: Number(new URL(url).port), configDir, exited, log });
      }
    };
    proc.stderr.setEncoding('utf8');
    proc.stderr.on('data', onData);
    proc.once('error', reject);
    exited.then(({ code }) => reject(new Error(`host ended before its log line (status ${code}): ${err}`)));
  });
}

export async function stopHost(host) {
  if (host.proc.exitCode === null && host.proc.signalCode === null) host.proc.kill('SIGTERM');
  await host.exited;
}

// nginx as a child in the foreground, its own prefix in a temporary folder,
// tuned as a careful operator would for static files on loopback.
export async function startNginx({ workers, root }) {
  const prefix = tempDir('nginx');
  for (const d of ['logs', 'tmp']) fs.mkdirSync(path.join(prefix, d));
  const port = await freePort();
  const conf = path.join(prefix, 'nginx.conf');
  fs.writeFileSync(
    conf,
    `daemon off;
master_process on;
worker_processes ${workers};
pid ${prefix}/nginx.pid;
error_log ${prefix}/logs/error.log warn;
${process.getuid?.() === 0 ? 'user root;' : ''}
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  # tcp_nopush holds the tail of a kept-alive reply for the client's delayed
  # ACK (p99 about 40 ms on loopback); off is nginx at its best here.
  tcp_nopush off;
  tcp_nodelay on;
  keepalive_timeout 75s;
  keepalive_requests 100000000;
  open_file_cache max=100 inactive=60s;
  open_file_cache_valid 60s;
  types { text/html html; }
  default_type application/json;
  client_body_temp_path ${prefix}/tmp/body;
  proxy_temp_path ${prefix}/tmp/proxy;
  fastcgi_temp_path ${prefix}/tmp/fastcgi;
  uwsgi_temp_path ${prefix}/tmp/uwsgi;
  scgi_temp_path ${prefix}/tmp/scgi;
  server {
    listen 127.0.0.1:${port} reuseport;
    root ${root};
    index index.html;
    location ~ ^/(empty|timers)\\.html$ { add_header Cache-Control no-store; }
  }
}
`,
  );
  const proc = spawn('nginx', ['-p', prefix, '-c', conf, '-e', `${prefix}/logs/error.log`], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const exited = new Promise((r) => proc.once('exit', r));
  await waitForPort(port, 5000);
  const workerPids = () => processTree(proc.pid).filter((pid) => pid !== proc.pid);
  return { proc, pid: proc.pid, port, url: `http://127.0.0.1:${port}`, root, exited, workers: workerPids };
}

export async function stopNginx(nginx) {
  nginx.proc.kill('SIGQUIT');
  await nginx.exited;
}

// ----- wrk -----

function toMs(value, unit) {
  const n = Number(value);
  return unit === 'us' ? n / 1000 : unit === 'ms' ? n : unit === 's' ? n * 1000 : unit === 'm' ? n * 60000 : NaN;
}

export function wrk(url, { threads, connections, seconds, headers = [] }) {
  return new Promise((resolve, reject) => {
    execFile(
      'wrk',
      ['-t', String(threads), '-c', String(connections), '-d', `${seconds}s`, '--latency',
        ...headers.flatMap((h) => ['-H', h]), url],
      { encoding: 'utf8' },
      (err, stdout) => {
        if (err) return reject(err);
        const rps = stdout.match(/Requests\/sec:\s+([\d.]+)/);
        const total = stdout.match(/(\d+) requests in ([\d.]+)(\w+)/);
        const p99 = stdout.match(/^\s+99%\s+([\d.]+)(us|ms|s|m)\b/m);
        const errors = stdout.match(/Non-2xx or 3xx responses: (\d+)/) || stdout.match(/Socket errors: (.*)/);
        if (!rps || !total || !p99) return reject(new Error(`cannot read wrk output:\n${stdout}`));
        resolve({
          rps: Number(rps[1]),
          requests: Number(total[1]),
          p99Ms: toMs(p99[1], p99[2]),
          errors: errors ? errors[0] : null,
        });
      },
    );
  });
}

// ----- small HTTP client helpers -----

export const keepAliveAgent = new http.Agent({ keepAlive: true });

export function request(url, { method = 'GET', body, agent = keepAliveAgent } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body !== undefined) req.setHeader('Content-Type', 'application/json');
    req.end(body);
  });
}

export function run(bin, args, opts = {}) {
  return new Promise((resolve, reject) => {
    execFile(bin, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...opts }, (err, stdout, stderr) => {
      if (err) return reject(new Error(`${bin} ${args.join(' ')}: ${err.message}${stderr}`));
      resolve(stdout);
    });
  });
}

export const lines = (text) =>
  text
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map(Number);
