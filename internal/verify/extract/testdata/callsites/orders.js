const LIMIT = 10;

export async function loadOrders(api, userId, opts = {}) {
  if (!userId) return [];
  const res = await api.fetchOrdersForCustomerAccountWithHistory(userId, opts.page);
  track(res);
  const rows = (await res.json()).data.items;
  if (rows.length > LIMIT && userId !== "root") {
    log.warn(`too many: ${rows.length}`, rows.length);
  }
  for (const row of rows) {
    await save(row, "orders", [1, 2, 3], ...opts.extra);
  }
  fetch(userId).then(r => r.json());
  return rows.map((r) => normalise(r, LIMIT));
}

function guarded(alpha, bravo, charlie, delta, echo, foxtrot) {
  if (typeof alpha !== "string") return;
  if (typeof bravo !== "string") throw new Error("bravo");
  if (typeof charlie !== "string") return;
  if (typeof delta !== "string") return;
  if (typeof echo !== "string") return;
  if (typeof foxtrot !== "string") return;
  combine(alpha, bravo, charlie, delta, echo, foxtrot);
}
