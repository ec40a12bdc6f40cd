// The shared verification cache records and their exchange with the back end.
#include <fmt/format.h>

#include <set>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/data/verify_workspace_repo.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace {

constexpr std::string_view kCacheColumns =
    "kind, content_hash, engine_version, payload, payload_hash, trust_state, signature, signer, "
    "sync_state, created_at, updated_at";

std::string nowNano() {
  return base::FormatRFC3339Nano(std::chrono::system_clock::now());
}

VerifyCacheRecord scanRecord(Rows& r) {
  return {r.Text(0), r.Text(1), r.Text(2), r.Bytes(3), r.Text(4), r.Text(5),
          r.Text(6), r.Text(7), r.Text(8), r.Text(9),  r.Text(10)};
}

int clampLimit(int limit) {
  return (limit < 1 || limit > 2000) ? 500 : limit;
}

Result<std::vector<VerifyCacheRecord>> listRecords(const DBHandle& db, std::string_view sql,
                                                   const SqlArgs& args) {
  std::vector<VerifyCacheRecord> out;
  ASSIGN_OR_RETURN(auto rows, db->QueryArgs(sql, args));
  for (;;) {
    auto has = rows.Next();
    if (!has) return base::Fail(has.error());
    if (!*has) break;
    out.push_back(scanRecord(rows));
  }
  return out;
}

}  // namespace

Status VerifyWorkspaceRepo::PutCacheRecords(std::string_view root,
                                            const std::vector<VerifyCacheRecord>& records) const {
  if (records.empty()) return base::Ok();
  DBHandle db = DB(root);
  if (!db) return base::Fail("verify cache database is unavailable");
  ASSIGN_OR_RETURN(auto tx, db->Begin());
  const std::string now = nowNano();
  for (auto rec : records) {
    if (rec.Kind.empty() || rec.ContentHash.empty() || rec.Payload.empty()) {
      return base::Fail("verify cache record kind, content hash, and payload are required");
    }
    const std::string computed = base::Sha256Hex(rec.Payload);
    if (rec.PayloadHash.empty()) {
      rec.PayloadHash = computed;
    } else if (!base::EqualFold(rec.PayloadHash, computed)) {
      return base::Fail(
          fmt::format("verify cache payload hash mismatch for {}/{}", rec.Kind, rec.ContentHash));
    }
    auto row = tx.QueryRow(
        "SELECT payload, payload_hash FROM verify_cache_records WHERE kind = ? AND content_hash = "
        "? AND engine_version = ?",
        rec.Kind, rec.ContentHash, rec.EngineVersion);
    if (!row) {
      if (!base::Is(row.error(), base::ErrNoRows())) return base::Fail(row.error());
      if (rec.TrustState.empty()) rec.TrustState = "local";
      if (rec.SyncState.empty()) rec.SyncState = "pending";
      if (rec.CreatedAt.empty()) rec.CreatedAt = now;
      TRY_STATUS(tx.Exec(fmt::format("INSERT INTO verify_cache_records ({}) VALUES (?, ?, ?, ?, "
                                     "?, ?, ?, ?, ?, ?, ?)",
                                     kCacheColumns),
                         rec.Kind, rec.ContentHash, rec.EngineVersion, SqlBlob{rec.Payload},
                         rec.PayloadHash, rec.TrustState, rec.Signature, rec.Signer, rec.SyncState,
                         rec.CreatedAt, now));
      continue;
    }
    if (row->Bytes(0) == rec.Payload && base::EqualFold(row->Text(1), rec.PayloadHash)) continue;
    return base::Fail(
        fmt::format("verify cache immutable conflict for {}/{}", rec.Kind, rec.ContentHash));
  }
  return tx.Commit();
}

Result<VerifyWorkspaceRepo::CacheLookup> VerifyWorkspaceRepo::GetCacheRecords(
    std::string_view root, std::string_view kind, std::string_view engineVersion,
    const std::vector<std::string>& hashes) const {
  CacheLookup out;
  std::set<std::string> seen;
  std::vector<std::string> distinct;
  for (const auto& h : hashes) {
    if (seen.insert(h).second) distinct.push_back(h);
  }
  DBHandle db = DB(root);
  if (!db) {
    out.Missing = distinct;
    return out;
  }
  for (const auto& h : distinct) {
    auto row = db->QueryRow(
        "SELECT payload, payload_hash, trust_state, signature, signer, sync_state, created_at, "
        "updated_at FROM verify_cache_records WHERE kind = ? AND content_hash = ? AND "
        "engine_version = ?",
        kind, h, engineVersion);
    if (!row) {
      if (!base::Is(row.error(), base::ErrNoRows())) return base::Fail(row.error());
      out.Missing.push_back(h);
      continue;
    }
    out.Found[h] = {std::string(kind),
                    h,
                    std::string(engineVersion),
                    row->Bytes(0),
                    row->Text(1),
                    row->Text(2),
                    row->Text(3),
                    row->Text(4),
                    row->Text(5),
                    row->Text(6),
                    row->Text(7)};
  }
  return out;
}

Status VerifyWorkspaceRepo::ConfirmCacheRecords(
    std::string_view root, const std::vector<VerifyCacheRecord>& records) const {
  if (records.empty()) return base::Ok();
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  ASSIGN_OR_RETURN(auto tx, db->Begin());
  for (const auto& r : records) {
    ASSIGN_OR_RETURN(auto n,
                     tx.Exec("UPDATE verify_cache_records SET sync_state = 'confirmed', "
                             "updated_at = ? WHERE kind = ? AND content_hash = ? AND "
                             "engine_version = ? AND payload_hash = ?",
                             nowNano(), r.Kind, r.ContentHash, r.EngineVersion, r.PayloadHash));
    if (n != 1) {
      return base::Fail(
          fmt::format("verify cache confirmation conflict for {}/{}", r.Kind, r.ContentHash));
    }
  }
  return tx.Commit();
}

Result<int64_t> VerifyWorkspaceRepo::ConfirmDeliveredCacheRecords(
    std::string_view root, const std::vector<VerifyCacheRecord>& records) const {
  if (records.empty()) return 0;
  DBHandle db = DB(root);
  if (!db) return 0;
  ASSIGN_OR_RETURN(auto tx, db->Begin());
  const std::string now = nowNano();
  int64_t sum = 0;
  for (const auto& r : records) {
    ASSIGN_OR_RETURN(auto n, tx.Exec("UPDATE verify_cache_records SET sync_state = 'confirmed', "
                                     "updated_at = ? WHERE kind = ? AND content_hash = ? AND "
                                     "engine_version = ? AND payload_hash = ? AND sync_state = "
                                     "'pending' AND trust_state = 'local'",
                                     now, r.Kind, r.ContentHash, r.EngineVersion, r.PayloadHash));
    sum += n;
  }
  TRY_STATUS(tx.Commit());
  return sum;
}

Result<std::vector<VerifyCacheRecord>> VerifyWorkspaceRepo::ListPendingCacheRecords(
    std::string_view root, int limit) const {
  DBHandle db = DB(root);
  if (!db) return std::vector<VerifyCacheRecord>{};
  return listRecords(db,
                     fmt::format("SELECT {} FROM verify_cache_records WHERE sync_state = "
                                 "'pending' AND trust_state = 'local' ORDER BY updated_at, kind, "
                                 "content_hash LIMIT ?",
                                 kCacheColumns),
                     {int64_t{clampLimit(limit)}});
}

Result<std::vector<VerifyCacheRecord>> VerifyWorkspaceRepo::ListPendingCacheRecordsAfter(
    std::string_view root, std::string_view kindAfter, std::string_view hashAfter,
    int limit) const {
  DBHandle db = DB(root);
  if (!db) return std::vector<VerifyCacheRecord>{};
  return listRecords(
      db,
      fmt::format("SELECT {} FROM verify_cache_records WHERE sync_state = 'pending' AND "
                  "trust_state = 'local' AND (kind > ? OR (kind = ? AND content_hash > ?)) "
                  "ORDER BY kind, content_hash LIMIT ?",
                  kCacheColumns),
      {std::string(kindAfter), std::string(kindAfter), std::string(hashAfter),
       int64_t{clampLimit(limit)}});
}

Status VerifyWorkspaceRepo::RetireUnpushableCacheRecords(
    std::string_view root, const std::vector<VerifyCacheRecord>& records) const {
  if (records.empty()) return base::Ok();
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  ASSIGN_OR_RETURN(auto tx, db->Begin());
  for (const auto& r : records) {
    TRY_STATUS(
        tx.Exec("UPDATE verify_cache_records SET sync_state = 'local_only' WHERE kind = ? "
                "AND content_hash = ? AND engine_version = ? AND sync_state = 'pending'",
                r.Kind, r.ContentHash, r.EngineVersion));
  }
  return tx.Commit();
}

Status VerifyWorkspaceRepo::AttestCacheRecords(
    std::string_view root, const std::vector<VerifyCacheRecord>& records) const {
  if (records.empty()) return base::Ok();
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  ASSIGN_OR_RETURN(auto tx, db->Begin());
  for (const auto& r : records) {
    if (base::TrimSpace(r.Signature).empty() || base::TrimSpace(r.Signer).empty()) {
      return base::Fail("verify cache attestation signature and signer are required");
    }
    ASSIGN_OR_RETURN(auto n, tx.Exec("UPDATE verify_cache_records SET signature = ?, signer = ?, "
                                     "updated_at = ? WHERE kind = ? AND content_hash = ? AND "
                                     "engine_version = ? AND payload_hash = ?",
                                     r.Signature, r.Signer, nowNano(), r.Kind, r.ContentHash,
                                     r.EngineVersion, r.PayloadHash));
    if (n != 1) {
      return base::Fail(
          fmt::format("verify cache attestation conflict for {}/{}", r.Kind, r.ContentHash));
    }
  }
  return tx.Commit();
}

}  // namespace tessivane::data
