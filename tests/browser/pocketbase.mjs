// The real PocketBase for the browser tests, started and set up as an operator does (the
// steps of scripts/lib/pocketbase.sh): a superuser made in a fresh data folder, `serve` on a
// free loopback port with the seeding hook of tools/pocketbase/pb_hooks, then
// scripts/pocketbase-setup.py for the collections and the service account. POCKETBASE_BIN
// names the binary; otherwise the version scripts/lib/setup.sh pins, where it installs it.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export function pocketBaseBinary() {
  if (process.env.POCKETBASE_BIN) return process.env.POCKETBASE_BIN;
  const pin = fs.readFileSync(path.join(root, 'scripts/lib/setup.sh'), 'utf8').match(/^QH_POCKETBASE_VERSION=(\S+)$/m);
  return path.join(root, '.deps', `pocketbase-${pin ? pin[1] : 'unknown'}`, 'bin', 'pocketbase');
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Runs a program to its end; rejects with its output unless it exits 0. Passwords go in
// through the environment only.
function run(program, args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve(output) : reject(new Error(`${program} ${args[0]} exited ${code}:\n${output}`))));
  });
}

export async function startPocketBase() {
  const binary = pocketBaseBinary();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qh-browser-pocketbase-'));
  const superuser = { email: 'admin@quellhaven.local', password: randomBytes(12).toString('hex') };
  const pb = {
    identity: 'service@quellhaven.local',
    password: randomBytes(12).toString('hex'),
    url: `http://127.0.0.1:${await freePort()}`,
    process: null,
  };
  pb.stop = async () => {
    if (pb.process && pb.process.exitCode === null) {
      const exited = new Promise((resolve) => pb.process.once('exit', resolve));
      pb.process.kill('SIGTERM');
      await exited;
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    await run(binary, ['superuser', 'upsert', superuser.email, superuser.password, '--dir', path.join(dir, 'pb_data')]);
    pb.process = spawn(binary, ['serve', '--http', pb.url.slice('http://'.length), '--dir', path.join(dir, 'pb_data'),
      '--hooksDir', path.join(root, 'tools/pocketbase/pb_hooks'), '--hooksWatch=false'], { stdio: ['ignore', 'pipe', 'pipe'] });
    pb.process.output = '';
    pb.process.stdout.on('data', (chunk) => { pb.process.output += chunk; });
    pb.process.stderr.on('data', (chunk) => { pb.process.output += chunk; });
    const deadline = Date.now() + 20000;
    for (;;) {
      if (pb.process.exitCode !== null) throw new Error(`PocketBase exited:\n${pb.process.output}`);
      const health = await fetch(`${pb.url}/api/health`).catch(() => null);
      if (health?.ok) break;
      if (Date.now() > deadline) throw new Error(`PocketBase did not answer on ${pb.url}:\n${pb.process.output}`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await run('python3', [path.join(root, 'scripts/pocketbase-setup.py')], {
      PB_URL: pb.url, PB_SUPERUSER_EMAIL: superuser.email, PB_SUPERUSER_PASSWORD: superuser.password,
      PB_IDENTITY: pb.identity, PB_PASSWORD: pb.password,
    });
  } catch (error) {
    await pb.stop();
    throw error;
  }

  // Saves the records as given through the seeding hook (superusers only); `created` is
  // PocketBase's own unless a record names one.
  pb.seed = async (records) => {
    const signIn = await fetch(`${pb.url}/api/collections/_superusers/auth-with-password`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ identity: superuser.email, password: superuser.password }),
    });
    if (!signIn.ok) throw new Error(`superuser sign-in: ${signIn.status} ${await signIn.text()}`);
    const { token } = await signIn.json();
    const seeded = await fetch(`${pb.url}/api/quellhaven/seed`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: token },
      body: JSON.stringify({ collection: '_dev_telemetry_data', records }),
    });
    if (!seeded.ok) throw new Error(`seeding: ${seeded.status} ${await seeded.text()}`);
    return seeded.json();
  };

  return pb;
}
