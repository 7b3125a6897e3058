/// <reference path="../pb_data/types.d.ts" />
// Past records for the demo, the tests and the benchmarks. PocketBase sets `created` itself on
// every create through its API; a record saved here keeps the `created` it is given. Loaded
// only when PocketBase starts with `--hooksDir tools/pocketbase/pb_hooks` (scripts/run.sh
// --demo, the test harness, bench/); superusers only.
//
// POST /api/quellhaven/seed
//   {"collection": "...", "records": [{...fields, "created": "2026-12-01 10:00:00.000Z"}]}
//     saves each record as given (PocketBase's own validation and id rules apply).
//   {"collection": "...", "count": N, "spanSeconds": S, "end": "<ISO time>", "prefix": "seed-"}
//     writes N varied records, the newest at `end` (default now), spread evenly over the span,
//     random_id prefix + 8 digits, each under the id the service derives from its random_id
//     (so a report for it updates that record, and seeding again replaces them); the same
//     values on every run.
// Either form may carry "clear": true, which first deletes every record of the collection.
// Answers {"written": N}.
routerAdd("POST", "/api/quellhaven/seed", (e) => {
  const body = e.requestInfo().body;
  const alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The service's record id for a random_id: the first 15 bytes of its SHA-256, each modulo 36.
  const recordIdFor = (randomId) => {
    const hex = $security.sha256(randomId);
    let id = "";
    for (let i = 0; i < 15; i++) id += alphabet[parseInt(hex.substr(2 * i, 2), 16) % 36];
    return id;
  };
  const stamp = (ms) => new Date(ms).toISOString().replace("T", " ");

  let written = 0;
  e.app.runInTransaction((tx) => {
    const collection = tx.findCollectionByNameOrId(body.collection);
    const table = collection.name.replace(/[^A-Za-z0-9_]/g, "");
    if (body.clear) tx.db().newQuery("DELETE FROM `" + table + "`").execute();
    if (Array.isArray(body.records)) {
      for (const given of body.records) {
        const record = new Record(collection);
        for (const key in given) if (key !== "created" && key !== "updated") record.set(key, given[key]);
        if (given.created) {
          record.setRaw("created", given.created);
          record.setRaw("updated", given.updated || given.created);
        }
        tx.save(record);
        written++;
      }
      return;
    }

    const count = Math.max(0, Math.floor(body.count || 0));
    const spanMs = Math.max(0, (body.spanSeconds || 0) * 1000);
    const end = body.end ? Date.parse(body.end) : Date.now();
    const prefix = body.prefix || "seed-";
    // mulberry32: a fixed sequence from a fixed seed, so every run writes the same values.
    let state = 20240308;
    const draw = (n) => {
      state = (state + 0x6d2b79f5) | 0;
      let t = Math.imul(state ^ (state >>> 15), 1 | state);
      t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
      return ((t ^ (t >>> 14)) >>> 0) % n;
    };
    const apps = ["docker", "homeassistant", "jellyfin", "plex", "pihole", "adguard", "nextcloudpi", "vaultwarden",
      "nginxproxymanager", "wireguard", "mariadb", "postgresql", "redis", "grafana", "prometheus", "uptimekuma",
      "paperless-ngx", "immich", "gitea", "mqtt", "zigbee2mqtt", "nodered", "frigate", "tailscale"];
    const systems = ["debian", "ubuntu", "alpine", "fedora"];
    const hosts = ["8.3.2", "8.2.7", "8.1.4", "7.4-17", "9.0.3"];
    const methods = ["default", "advanced", "mydefaults-global"];
    const errors = ["curl: (7) Failed to connect: Connection refused", "E: Unable to locate package foo",
      "dpkg: error processing package", "No space left on device", "Permission denied",
      "timeout while waiting for network", "docker: command not found", "systemctl start failed"];

    const insert = tx.db().newQuery("INSERT OR REPLACE INTO `" + table + "` " +
      "(id, random_id, type, nsapp, status, ct_type, disk_size, core_count, ram_size, os_type, os_version, " +
      "pve_version, method, error, exit_code, created, updated) VALUES ({:id}, {:random_id}, {:type}, {:nsapp}, " +
      "{:status}, {:ct_type}, {:disk_size}, {:core_count}, {:ram_size}, {:os_type}, {:os_version}, {:pve_version}, " +
      "{:method}, {:error}, {:exit_code}, {:created}, {:created})");
    const step = count > 0 ? spanMs / count : 0;
    for (let n = 0; n < count; n++) {
      const randomId = prefix + String(n).padStart(8, "0");
      const app = apps[draw(apps.length)];
      const os = systems[draw(systems.length)];
      const pve = hosts[draw(hosts.length)];
      const method = methods[draw(methods.length)];
      const type = draw(4) === 0 ? "vm" : "lxc";
      const roll = draw(100);
      const status = roll < 70 ? "sucess" : roll < 85 ? "failed" : roll < 95 ? "installing" : "unknown";
      const failed = status === "failed";
      insert.bind({
        id: recordIdFor(randomId), random_id: randomId, type: type, nsapp: app, status: status,
        ct_type: type === "lxc" ? 1 : 0, disk_size: 2 + draw(30), core_count: 1 + draw(8), ram_size: 512 * (1 + draw(16)),
        os_type: os, os_version: os === "alpine" ? "3.20" : "12", pve_version: pve, method: method,
        error: failed ? errors[draw(errors.length)] : "", exit_code: failed ? 1 + draw(127) : 0,
        created: stamp(end - Math.round(step * n)),
      }).execute();
      written++;
    }
  });
  return e.json(200, { written: written });
}, $apis.requireSuperuserAuth());
