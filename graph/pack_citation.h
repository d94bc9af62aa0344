// Citations and evidence of an exported pack.
//
// Every node that an exported edge names among its episodes, and every node the caller lists as
// evidence, becomes one `PackCitation`; a listed evidence node also becomes one `PackEvidence`
// carrying the source text itself, which is only allowed under an explicit SPDX licence. The
// node's own name, summary and "content" give the defaults; "citation.*" and "evidence.*"
// attributes give the metadata.
//
// Both functions are pure and read only the node they are given.
#pragma once

#include <string_view>

#include "graph/pack_error.h"
#include "kelvarin/v1/pack.pb.h"
#include "kelvarin/v1/records.pb.h"

namespace kelvarin::graph::pack_export {

PackResult<v1::PackCitation> project_citation(const v1::NodeRecord& node,
                                              std::string_view local_id);

// Its local id and citation_local_id are both `local_id`: the evidence points at the citation of
// the same node.
PackResult<v1::PackEvidence> project_evidence(const v1::NodeRecord& node,
                                              std::string_view local_id);

}  // namespace kelvarin::graph::pack_export
