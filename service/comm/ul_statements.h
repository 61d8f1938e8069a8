// The statements of the upload store, as the store's callers know them.
#pragma once

namespace ul::sql {

constexpr char k_insert_source[] =
    "INSERT INTO ul_source (purpose, filename, metadata, priority, expired_on,                     "
    "   bytes_sent, fail_count, change_count, approved_on) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ;";
constexpr char k_update_source[] =
    "UPDATE ul_source SET purpose = ?, filename = ?, metadata = ?, priority = ?, expired_on = ?,   "
    "  bytes_sent = ?, fail_count = ?, change_count = ?, approved_on = ? WHERE id = ? ;";
constexpr char k_find_source[] =
    "SELECT purpose, filename, metadata, priority, expired_on,        bytes_sent, fail_count, "
    "change_count, approved_on FROM ul_source WHERE id = ? ;";
constexpr char k_find_source_by_key[] =
    "SELECT id, priority, expired_on, bytes_sent, fail_count, change_count, approved_on FROM "
    "ul_source WHERE purpose = ? AND filename = ? AND metadata = ? ;";
constexpr char k_add_source_stats[] =
    "UPDATE ul_source SET change_count = change_count + ?, fail_count = fail_count + ?,     "
    "bytes_sent = bytes_sent + ? WHERE id = ? ;";
constexpr char k_set_approved_on[] =
    "UPDATE ul_source SET approved_on = ? WHERE id IN (%1) AND approved_on = 0 ;";
constexpr char k_set_approved_off[] =
    "UPDATE ul_source SET approved_on = ? WHERE id IN (%1) AND approved_on <> 0 ;";
constexpr char k_select_sources_to_analyze[] =
    "SELECT id FROM ul_source WHERE id NOT IN (SELECT source_id FROM ul_blob WHERE invalid_on = 0) "
    "ORDER BY approved_on DESC, priority ASC, expired_on ASC,          change_count DESC, "
    "fail_count DESC, id DESC LIMIT ? ;";
constexpr char k_delete_sources_without_announces[] =
    "DELETE FROM ul_source WHERE id NOT IN (SELECT source_id FROM ul_announce) ;";
constexpr char k_count_pending[] =
    "                               SELECT count(distinct s.id)                                "
    "FROM ul_source s                                INNER JOIN ul_blob b ON s.id = b.source_id    "
    "                            INNER JOIN ( SELECT blob_id, chunk_id, 0 as src_offset            "
    "                    FROM ul_top_part                                UNION ALL                 "
    "               SELECT blob_id, chunk_id, src_offset                                FROM "
    "ul_btm_part                                ) as p ON b.id = p.blob_id                         "
    "       INNER JOIN ul_chunk c ON p.chunk_id = c.id                                WHERE "
    "s.approved_on <> ? AND c.uploaded = 0 AND b.invalid_on = 0                                ;";
constexpr char k_find_last_announce[] =
    "SELECT id, source_id, request_id, modified_on, announced_on FROM ul_announce WHERE source_id "
    "= ? ORDER BY (announced_on = 0) ASC, modified_on DESC, id DESC LIMIT 1 ;";
constexpr char k_insert_announce[] =
    "INSERT INTO ul_announce (source_id, request_id, modified_on, announced_on) VALUES (?, ?, ?, "
    "?) ;";
constexpr char k_update_announce[] =
    "UPDATE ul_announce SET source_id = ?, request_id = ?, modified_on = ?, announced_on = ? WHERE "
    "id = ? ;";
constexpr char k_set_announced[] = "UPDATE ul_announce SET announced_on = ? WHERE id IN (%1) ;";
constexpr char k_select_pending_announces[] =
    "SELECT a.id, a.request_id, s.purpose, s.metadata, s.expired_on FROM ul_announce a INNER JOIN "
    "ul_source s ON a.source_id = s.id INNER JOIN ul_blob b ON s.id = b.source_id WHERE "
    "a.announced_on = 0 AND b.id = ? ORDER BY a.id ASC ;";
constexpr char k_delete_announces_not_requested[] =
    "DELETE FROM ul_announce WHERE request_id NOT IN (%1) ;";
constexpr char k_delete_announces_of_expired_sources[] =
    "DELETE FROM ul_announce WHERE source_id NOT IN (SELECT id FROM ul_source WHERE expired_on >= "
    "?) ;";
constexpr char k_insert_blob[] =
    "INSERT INTO ul_blob (source_id, top_level, top_cksum, top_size,                      "
    "btm_cksum, btm_size, created_on, invalid_on) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ;";
constexpr char k_update_blob[] =
    "UPDATE ul_blob SET source_id = ?, top_level = ?, top_cksum = ?, top_size = ?,     btm_cksum = "
    "?, btm_size = ?, created_on = ?, invalid_on = ? WHERE id = ? ;";
constexpr char k_invalidate_blobs[] =
    "UPDATE ul_blob SET invalid_on = ? WHERE invalid_on = 0 AND source_id IN (%1) ;";
constexpr char k_select_blobs_to_announce[] =
    "SELECT b.id, b.source_id, b.top_level, b.top_cksum, b.top_size,        b.btm_cksum, "
    "b.btm_size, b.created_on FROM ul_blob b INNER JOIN ul_source s ON b.source_id = s.id WHERE "
    "b.invalid_on = 0   AND b.source_id IN (SELECT source_id FROM ul_announce WHERE announced_on = "
    "0) ORDER BY s.priority ASC, s.expired_on ASC,          s.change_count ASC, s.fail_count ASC, "
    "s.id DESC LIMIT ? ;";
constexpr char k_delete_blobs_without_source[] =
    "DELETE FROM ul_blob WHERE source_id NOT IN (SELECT id FROM ul_source) ;";
constexpr char k_delete_invalid_blobs_before[] =
    "DELETE FROM ul_blob WHERE invalid_on <> 0 AND invalid_on < ? ;";
constexpr char k_find_chunk[] = "SELECT id FROM ul_chunk WHERE csize = ? AND cksum = ? ;";
constexpr char k_insert_chunk[] =
    "INSERT INTO ul_chunk (cksum, csize, needed_since) VALUES (?, ?, ?) ;";
constexpr char k_set_chunk_content[] = "UPDATE ul_chunk SET content = ? WHERE id = ? ;";
constexpr char k_get_chunk_content[] =
    "SELECT content FROM ul_chunk WHERE id = ? AND content IS NOT NULL ;";
constexpr char k_set_uploaded[] = "UPDATE ul_chunk SET uploaded = ? WHERE id IN (%1) ;";
constexpr char k_reset_uploaded[] =
    "            UPDATE ul_chunk             SET uploaded = 0             ;";
constexpr char k_clear_needed[] = "UPDATE ul_chunk SET needed_since = 0 ;";
constexpr char k_set_needed[] = "UPDATE ul_chunk SET needed_since = ? WHERE id IN (%1) ;";
constexpr char k_delete_orphan_chunks[] =
    "DELETE FROM ul_chunk WHERE id NOT IN (SELECT chunk_id FROM ul_top_part)   AND id NOT IN "
    "(SELECT chunk_id FROM ul_btm_part) ;";
constexpr char k_insert_bottom_part[] =
    "INSERT OR IGNORE INTO ul_btm_part (chunk_id, blob_id, src_offset) VALUES (?, ?, ?) ;";
constexpr char k_insert_top_part[] =
    "INSERT OR IGNORE INTO ul_top_part (chunk_id, blob_id) VALUES (?, ?) ;";
constexpr char k_delete_bottom_parts_without_blob[] =
    "DELETE FROM ul_btm_part WHERE blob_id NOT IN (SELECT id FROM ul_blob) ;";
constexpr char k_delete_top_parts_without_blob[] =
    "DELETE FROM ul_top_part WHERE blob_id NOT IN (SELECT id FROM ul_blob) ;";
constexpr char k_select_chunks_all[] =
    "SELECT c.id, c.cksum, c.csize, c.uploaded, c.content NOT NULL FROM ul_chunk c WHERE c.id IN ( "
    " SELECT chunk_id   FROM   ( SELECT blob_id, chunk_id    FROM ul_top_part    UNION ALL    "
    "SELECT blob_id, chunk_id    FROM ul_btm_part   ) as blb  WHERE blob_id IN  (   SELECT id   "
    "FROM ul_blob   WHERE invalid_on = 0  ) ) ;";
constexpr char k_select_chunks_pending[] =
    "    SELECT c.id, c.cksum, c.csize, c.uploaded, c.content NOT NULL     FROM ul_chunk c     "
    "WHERE c.id IN     (      SELECT chunk_id       FROM       ( SELECT blob_id, chunk_id        "
    "FROM ul_top_part        UNION ALL        SELECT blob_id, chunk_id        FROM ul_btm_part     "
    "  ) as blb      WHERE blob_id IN      (       SELECT id       FROM ul_blob       WHERE "
    "invalid_on = 0      )     ) AND c.uploaded = 0    ;";
constexpr char k_select_chunk_sources[] =
    "                               SELECT s.id, s.purpose, s.filename, s.metadata, s.priority, "
    "s.expired_on,                                s.bytes_sent, s.fail_count, s.change_count, "
    "s.approved_on,                                p.src_offset                                "
    "FROM ul_source s                                INNER JOIN ul_blob b ON s.id = b.source_id    "
    "                            INNER JOIN ( SELECT blob_id, chunk_id, 0 as src_offset            "
    "                    FROM ul_top_part                                UNION ALL                 "
    "               SELECT blob_id, chunk_id, src_offset                                FROM "
    "ul_btm_part                                ) as p ON b.id = p.blob_id                         "
    "       INNER JOIN ul_chunk c ON p.chunk_id = c.id                                WHERE "
    "s.approved_on <> ? AND c.id = ?                                ORDER BY s.approved_on DESC, "
    "s.change_count DESC, s.fail_count DESC,                                s.bytes_sent DESC, "
    "s.id DESC, p.src_offset ASC                                ;";

}  // namespace ul::sql
