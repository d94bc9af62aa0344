// The clause executors of the write path and the staging machinery they share. Only the write
// path's own files include this.
//
// Every write stages the element's whole record in the context's overlay, or changes the record
// the overlay already holds where it is when staging it again would change nothing but what the
// write changes (`stages_in_place`). Staging keeps the ACL tag a record already has unless the
// write changes its group (then the record takes the group's tag), refuses Pack-tagged records,
// and refuses, for a scoped caller, records outside the scope.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cypher/ast.h"
#include "exec/context.h"
#include "exec/error.h"
#include "exec/row.h"
#include "exec/write.h"

namespace kelvarin::exec {

// ---- clause executors: each returns the row the write leaves bound ----

// The row is taken whole: the row left bound is the input row with the created elements added.
// With `row_read_after` false nothing reads the row the clause leaves (it ends its statement,
// which returns nothing): what the clause's last element would bind is then left unbound, since
// binding it would copy its record.
ExecResult<Row> exec_create(const std::vector<cypher::PathPattern>& patterns, Row row,
                            ExecContext& ctx, WriteRun& run, bool row_read_after = true);
// Each MERGE takes the row whole too: the row left bound is it with the pattern's names bound.
ExecResult<Row> exec_merge_node(const cypher::NodePattern& pattern, Row row, ExecContext& ctx,
                                WriteRun& run);
ExecResult<Row> exec_merge_edge(const cypher::NodePattern& src, const cypher::RelPattern& rel,
                                const cypher::NodePattern& dst, Row row, ExecContext& ctx,
                                WriteRun& run);
ExecResult<Row> exec_set(const std::vector<cypher::SetItem>& items, Row row, ExecContext& ctx,
                         WriteRun& run);
// A plain DELETE of a node is weighed by `check_plain_deletes` when its statement (or chunk) ends.
ExecResult<Row> exec_delete(bool detach, const std::vector<cypher::Expr>& exprs, const Row& row,
                            ExecContext& ctx, WriteRun& run);
ExecResult<Row> exec_set_vector(const std::string& target, const std::string& property,
                                const cypher::Expr& value, const Row& row, ExecContext& ctx);

// Fails when a node the run deleted without DETACH since the last check still has a relationship
// the script has not deleted; forgets the nodes it checked.
ExecResult<void> check_plain_deletes(ExecContext& ctx, WriteRun& run);

// Stages the deletion of every stored edge of a node the script deleted with DETACH, before the
// node is staged again under the same uuid: the detaching delete would otherwise be replaced by the
// new record, and the old relationships would stand again on the new node.
ExecResult<void> delete_detached_edges(ExecContext& ctx, const types::Uuid16& node);

// ---- staging ----

enum class ElementKind : uint8_t { Node, Relationship };

// What staging needs of the element as the script sees it before the change: its group and tag.
// The views must stay valid until staging returns.
struct StagingPrior {
  std::string_view group_id;
  std::string_view acl_tag;
};

// Puts the record into the overlay under the uuid (see the file comment for the tag rules). The
// record is taken, not copied: a caller that keeps using it passes a copy.
ExecResult<void> stage_node(ExecContext& ctx, const types::Uuid16& uuid, v1::NodeRecord&& record);
// The same for an edge; with a router, also stamps the destination's shard and routing epoch.
ExecResult<void> stage_edge(ExecContext& ctx, const types::Uuid16& uuid, v1::EdgeRecord&& record);
// As stage_node and stage_edge for a change of an element the caller has just loaded through the
// context (and found): `prior` is that load, so staging does not look the element up again. The
// record is taken as stage_node takes it (a record moved from costs what building an empty one
// and swapping every field does, a map of attributes included).
ExecResult<void> stage_loaded_node(ExecContext& ctx, const types::Uuid16& uuid,
                                   v1::NodeRecord&& record, const StagingPrior& prior);
ExecResult<void> stage_loaded_edge(ExecContext& ctx, const types::Uuid16& uuid,
                                   v1::EdgeRecord&& record, const StagingPrior& prior);

// Whether a change to the element that keeps its group may be made where the overlay holds its
// pending record (`Overlay::add_staged_label`, `change_staged_node`, `change_staged_edge`): the
// overlay holds a put of it whose tag staging the changed record again would keep, and which
// passes every check staging makes, so that changing it there ends as staging it again would.
bool stages_in_place(const ExecContext& ctx, ElementKind kind, const types::Uuid16& uuid);
// `add_node_labels` for a node that `stages_in_place`, made in the overlay.
ExecResult<void> add_staged_labels(const types::Uuid16& node, const std::vector<std::string>& names,
                                   ExecContext& ctx, WriteRun& run);
// Binds `var` in the row to the element whose pending record the overlay holds as `put`, after a
// change made there or a MERGE that found it there: to a copy of the record, or, when the
// statement's rows never show it (`WriteRun::bound_records_unread`), without copying it: the row
// keeps a binding of the element under the same tag (the one record a row's binding is weighed
// by, for a Pack refusal), or binds the element's identity, group and tag alone.
void bind_staged(Row& row, const std::string& var, const types::Uuid16& uuid,
                 const v1::NodeRecord& put, const WriteRun& run);
void bind_staged(Row& row, const std::string& var, const types::Uuid16& uuid,
                 const v1::EdgeRecord& put, const WriteRun& run);
// `stage_loaded_node` of a node that `stages_in_place`, changed by SET n = map: `fields` (the
// map's fields and attributes, no labels) replaces everything of the pending record but its
// labels, where the overlay holds it, under the tag staging would give it (the pending one while
// the group stays, else the new group's) and the same scope check.
ExecResult<void> restage_node_fields(ExecContext& ctx, const types::Uuid16& uuid,
                                     v1::NodeRecord&& fields);
// What staging a relationship that `stages_in_place` stamps on it with a router (its
// destination's shard and the routing epoch), made in the overlay; nothing without a router.
ExecResult<void> restamp_staged_edge(ExecContext& ctx, const types::Uuid16& edge);

// Maps a property onto the record: built-in names onto their fields, the rest into attributes.
// "uuid" must name the element's own uuid (identity never changes).
ExecResult<void> set_node_property(v1::NodeRecord& record, std::string_view name,
                                   const types::Value& value);
ExecResult<void> set_edge_property(v1::EdgeRecord& record, std::string_view name,
                                   const types::Value& value);

// Every entry of a pattern's property map except "uuid", in written order.
ExecResult<void> apply_pattern_props(const std::optional<cypher::Expr>& props, const Row& row,
                                     ExecContext& ctx, v1::NodeRecord& record);
ExecResult<void> apply_pattern_props(const std::optional<cypher::Expr>& props, const Row& row,
                                     ExecContext& ctx, v1::EdgeRecord& record);

// The uuid of a pattern's "uuid" entry; none when the pattern has no such entry.
ExecResult<std::optional<types::Uuid16>> pattern_uuid(const std::optional<cypher::Expr>& props,
                                                      const Row& row, ExecContext& ctx);

// Refuses an empty label name: it would be interned for good, and no pattern could name it again.
ExecResult<void> check_label_names(const std::vector<std::string>& names);
// Refuses writing a vector's name ("name_embedding", …) as a property: reading that name loads
// the element's stored vector, never an attribute, so what `clause` wrote could not be read back.
// The vector procedures write vectors.
ExecResult<void> refuse_vector_property(std::string_view clause, std::string_view key);

// Interns each label (new names recorded in the run) and appends the ids the record lacks;
// refuses an empty name before interning any.
ExecResult<void> add_node_labels(v1::NodeRecord& record, const std::vector<std::string>& names,
                                 ExecContext& ctx, WriteRun& run);
// The same, with `held` the ids the record holds (kept up to date), for several additions to one
// record that should not each search its whole label list.
ExecResult<void> add_node_labels(v1::NodeRecord& record, const std::vector<std::string>& names,
                                 ExecContext& ctx, WriteRun& run,
                                 std::unordered_set<uint32_t>& held);
// Interns a relationship type (a new name recorded in the run); refuses an empty name, which
// would be interned for good and which no pattern could name again.
ExecResult<uint32_t> intern_etype(ExecContext& ctx, WriteRun& run, std::string_view name);

// Whether the tag bytes are a valid 9-byte Pack tag.
bool is_pack_tag(std::string_view acl_tag);

std::string uuid_bytes(const types::Uuid16& uuid);

// The error of a write whose element (`what`, as the write names it) the context does not find:
// "{what} no longer exists", or, in a chunk of CALL { ... } IN TRANSACTIONS, for an element that
// exists only in the script's pending changes set aside for the chunk, a text naming that cause
// and its remedy. A chunk sees committed state only, so that nothing it commits comes from
// changes a failing script then never commits.
ExecError missing_target(const ExecContext& ctx, ElementKind kind, const types::Uuid16& uuid,
                         std::string_view what);

}  // namespace kelvarin::exec
