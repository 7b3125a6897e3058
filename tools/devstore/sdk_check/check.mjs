// Drives a development store with PocketBase's own JS SDK, the calls a PocketBase client makes:
// password sign-in, create (with an id of the client's and its duplicate), update, view, list
// with filter/sort/fields, first item, full list without totals, and the guest answers. Exits 0 when every answer is what the SDK expects, 1 otherwise.
//   node check.mjs <base URL> <identity> <password>
import assert from 'node:assert/strict';
import PocketBase, { ClientResponseError } from 'pocketbase';

const [url, identity, password] = process.argv.slice(2);
const pb = new PocketBase(url);
pb.autoCancellation(false);
const records = pb.collection('_dev_telemetry_data');

async function expectStatus(promise, status) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof ClientResponseError, String(e));
    assert.equal(e.status, status, JSON.stringify(e.response));
    return e.response;
  }
  assert.fail(`expected status ${status}`);
}

const auth = await pb.collection('_dev_telemetry_service').authWithPassword(identity, password);
assert.ok(auth.token);
assert.ok(pb.authStore.isValid, 'the SDK reads the token as valid and unexpired');
assert.equal(pb.authStore.record.collectionName, '_dev_telemetry_service');
await expectStatus(pb.collection('_dev_telemetry_service').authWithPassword(identity, password + 'x'), 400);

// pb.filter() writes strings as JSON; PocketBase's filter reads only \" as an escape, so the
// value holds quotes but no backslash.
const tricky = `it's "sdk" 100%`;
const created = await records.create({ random_id: tricky, type: 'lxc', nsapp: 'sdk app', status: 'installing', disk_size: 4, extra: 1 });
assert.match(created.id, /^[a-z0-9]{15}$/);
assert.equal(created.random_id, tricky);
assert.equal(created.exit_code, 0);
assert.equal(created.error, '');
assert.equal(created.extra, undefined);

const updated = await records.update(created.id, { status: 'sucess', exit_code: 0 });
assert.equal(updated.status, 'sucess');
assert.equal(updated.nsapp, 'sdk app');
assert.equal((await records.getOne(created.id)).status, 'sucess');
await expectStatus(records.update('zzzzzzzzzzzzzzz', { status: 'failed' }), 404);

for (let i = 0; i < 6; i++) await records.create({ random_id: `bulk-${i}`, type: 'vm', status: 'failed', nsapp: 'bulk' });
// An id chosen by the client, then the same id again: PocketBase's uniqueness error.
const chosen = await records.create({ id: 'sdkchosenid0001', random_id: 'bulk-6', type: 'vm', status: 'failed', nsapp: 'bulk' });
assert.equal(chosen.id, 'sdkchosenid0001');
const duplicate = await expectStatus(records.create({ id: 'sdkchosenid0001', random_id: 'again', type: 'vm', status: 'failed', nsapp: 'bulk' }), 400);
assert.equal(duplicate.data.id.code, 'validation_not_unique');

const byId = await records.getList(1, 1, { filter: pb.filter('random_id = {:id}', { id: tricky }), fields: 'id' });
assert.deepEqual(byId.items, [{ id: created.id }]);
assert.equal(byId.totalItems, 1);

const page = await records.getList(2, 3, { filter: pb.filter('status = {:s} && nsapp ~ {:a}', { s: 'failed', a: 'BUL' }), sort: '-created' });
assert.equal(page.items.length, 3);
assert.equal(page.totalItems, 7);
assert.equal(page.totalPages, 3);

const first = await records.getFirstListItem(pb.filter('nsapp ~ {:a}', { a: 'sdk' }));
assert.equal(first.id, created.id);
await expectStatus(records.getFirstListItem('random_id = "nobody"'), 404);

const all = await records.getFullList({ sort: '-created', batch: 3 });
assert.equal(all.length, 8);
// Without totals the store answers -1 for both, and the SDK still walks every page.
const skipped = await records.getList(1, 3, { skipTotal: true });
assert.equal(skipped.totalItems, -1);
assert.equal(skipped.totalPages, -1);
const walked = await records.getFullList({ batch: 3, skipTotal: true });
assert.equal(walked.length, 8);

// A batch: two creates and an upsert in one transaction; then one that fails keeps nothing.
const batch = pb.createBatch();
batch.collection('_dev_telemetry_data').create({ random_id: 'batch-1', type: 'lxc', nsapp: 'batch', status: 'installing' });
batch.collection('_dev_telemetry_data').create({ random_id: 'batch-2', type: 'lxc', nsapp: 'batch', status: 'installing' });
batch.collection('_dev_telemetry_data').upsert({ id: chosen.id, random_id: 'bulk-6', type: 'vm', nsapp: 'bulk', status: 'sucess' });
const results = await batch.send();
assert.deepEqual(results.map((r) => r.status), [200, 200, 200]);
assert.equal(results[2].body.status, 'sucess');
const failing = pb.createBatch();
failing.collection('_dev_telemetry_data').create({ random_id: 'batch-3', type: 'lxc', nsapp: 'batch', status: 'installing' });
failing.collection('_dev_telemetry_data').create({ random_id: 'batch-4', type: 'lxc', nsapp: 'batch' });
const failed = await expectStatus(failing.send(), 400);
assert.equal(failed.data.requests['1'].code, 'batch_request_failed');
assert.equal((await records.getList(1, 1, { filter: 'nsapp = "batch"' })).totalItems, 2);

await expectStatus(records.getList(1, 10, { filter: 'random_id = ' }), 400);
await expectStatus(records.getList(1, 10, { sort: 'nope' }), 400);

pb.authStore.clear();
const guest = await records.getList(1, 10);
assert.equal(guest.items.length, 0);
assert.equal(guest.totalItems, 0);
await expectStatus(records.create({ random_id: 'guest', type: 'lxc', nsapp: 'a', status: 'installing' }), 400);
await expectStatus(records.update(created.id, { status: 'failed' }), 404);
await expectStatus(records.getOne(created.id), 404);

console.log('sdk check passed');
