// The service surface and the wire forms that clients of the node rely on: every service method
// with its request and response types and streaming kind, field presence, oneofs, reserved numbers,
// enum conventions, and the byte strings that readers and writers agree on.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin/v1/admin.pb.h"
#include "kelvarin/v1/admin_inspect.pb.h"
#include "kelvarin/v1/debug_log.pb.h"
#include "kelvarin/v1/delegation.pb.h"
#include "kelvarin/v1/inference.pb.h"
#include "kelvarin/v1/llm_config.pb.h"
#include "kelvarin/v1/memory.pb.h"
#include "kelvarin/v1/pack.pb.h"
#include "kelvarin/v1/prompts.pb.h"
#include "kelvarin/v1/query.pb.h"
#include "kelvarin/v1/search.pb.h"
#include "kelvarin/v1/settings.pb.h"
#include "proto/descriptor_set.h"

namespace kelvarin::proto {
namespace {

namespace gp = google::protobuf;

// The schema files of the service API, and the service each one defines (if any).
const std::map<std::string, std::string> kServiceFile = {
    {"QueryService", "kelvarin/v1/query.proto"},
    {"MemoryService", "kelvarin/v1/memory.proto"},
    {"PackService", "kelvarin/v1/pack.proto"},
    {"LlmConfigService", "kelvarin/v1/llm_config.proto"},
    {"InferenceService", "kelvarin/v1/inference.proto"},
    {"AdminService", "kelvarin/v1/admin.proto"},
    {"PromptService", "kelvarin/v1/prompts.proto"},
    {"AdminInspectService", "kelvarin/v1/admin_inspect.proto"},
    {"LogService", "kelvarin/v1/debug_log.proto"},
    {"SettingsService", "kelvarin/v1/settings.proto"},
    {"DelegationService", "kelvarin/v1/delegation.proto"},
};
// The schema loops below walk this list, so a file left out of it gets no presence, enum or
// extra-service check. search.proto is the entry without a counterpart in kServiceFile, as it
// brings messages but no service to the table.
const std::vector<std::string> kApiFiles = {
    "kelvarin/v1/query.proto",         "kelvarin/v1/search.proto",
    "kelvarin/v1/memory.proto",        "kelvarin/v1/pack.proto",
    "kelvarin/v1/llm_config.proto",    "kelvarin/v1/inference.proto",
    "kelvarin/v1/admin.proto",         "kelvarin/v1/prompts.proto",
    "kelvarin/v1/admin_inspect.proto", "kelvarin/v1/debug_log.proto",
    "kelvarin/v1/settings.proto",      "kelvarin/v1/delegation.proto",
};

// One expected method. The names are bare; check_methods puts "kelvarin.v1." in front of the
// service, request and response before it looks them up or compares them. A service named here
// also needs an entry in kServiceFile, because a failed lookup reads that map with at(), which
// throws on an unknown key.
struct MethodRow {
  const char* service;
  const char* method;
  const char* request;
  const char* response;
  bool client_streaming;
  bool server_streaming;
};

// Every method of every service, in the order of its service definition.
const MethodRow kMethods[] = {
    {"QueryService", "ExecuteCypher", "CypherRequest", "CypherResponse", false, false},
    {"QueryService", "Search", "SearchRequest", "SearchResponse", false, false},
    {"QueryService", "Generate", "GenerateRequest", "GenerateResponse", false, false},
    {"MemoryService", "AddEpisode", "AddEpisodeRequest", "AddEpisodeResponse", false, false},
    {"MemoryService", "AddDocument", "AddDocumentChunk", "AddDocumentResponse", true, false},
    {"MemoryService", "BeginPossessionProof", "PossessionChallengeRequest", "PossessionChallenge",
     false, false},
    {"MemoryService", "CompletePossessionProof", "PossessionProof", "PossessionGrant", false,
     false},
    {"MemoryService", "Feedback", "FeedbackRequest", "FeedbackResponse", false, false},
    {"MemoryService", "GetSessionBuffer", "SessionBufferRequest", "SessionBufferResponse", false,
     false},
    {"MemoryService", "GetMemoryContext", "MemoryContextRequest", "MemoryContextResponse", false,
     false},
    {"MemoryService", "Subscribe", "SubscribeRequest", "TriggerNotification", false, true},
    {"MemoryService", "Unsubscribe", "UnsubscribeRequest", "UnsubscribeResponse", false, false},
    {"MemoryService", "WhereLeftOff", "WhereLeftOffRequest", "WhereLeftOffResponse", false, false},
    {"MemoryService", "UpsertTree", "UpsertTreeRequest", "TreeNode", false, false},
    {"MemoryService", "AddChild", "AddChildRequest", "TreeNode", false, false},
    {"MemoryService", "GetTree", "GetTreeRequest", "TreeNode", false, false},
    {"MemoryService", "ListConflicts", "ListConflictsRequest", "ListConflictsResponse", false,
     false},
    {"MemoryService", "TriggerDream", "TriggerDreamRequest", "TriggerDreamResponse", false, false},
    {"MemoryService", "GetDreamStatus", "GetDreamStatusRequest", "GetDreamStatusResponse", false,
     false},
    {"MemoryService", "UpsertGoal", "UpsertGoalRequest", "GoalInfo", false, false},
    {"MemoryService", "UpdateGoalStatus", "UpdateGoalStatusRequest", "GoalInfo", false, false},
    {"MemoryService", "ListGoals", "ListGoalsRequest", "ListGoalsResponse", false, false},
    {"MemoryService", "CreateSession", "CreateSessionRequest", "SessionInfo", false, false},
    {"MemoryService", "CloseSession", "CloseSessionRequest", "SessionInfo", false, false},
    {"MemoryService", "FindProcedures", "FindProceduresRequest", "FindProceduresResponse", false,
     false},
    {"MemoryService", "ReportProcedureOutcome", "ReportProcedureOutcomeRequest", "ProcedureInfo",
     false, false},
    {"PackService", "ExportPack", "ExportPackRequest", "PackChunk", false, true},
    {"PackService", "InspectPack", "PackChunk", "PackInspection", true, false},
    {"PackService", "InstallPack", "PackChunk", "InstalledPack", true, false},
    {"PackService", "InstallPackFromUrl", "InstallPackFromUrlRequest", "InstalledPack", false,
     false},
    {"PackService", "GetPack", "GetPackRequest", "InstalledPack", false, false},
    {"PackService", "ListPacks", "ListPacksRequest", "ListPacksResponse", false, false},
    {"PackService", "RemovePack", "RemovePackRequest", "RemovePackResponse", false, false},
    {"PackService", "MountPack", "MountPackRequest", "PackMount", false, false},
    {"PackService", "UnmountPack", "UnmountPackRequest", "UnmountPackResponse", false, false},
    {"PackService", "ListMounts", "ListMountsRequest", "ListMountsResponse", false, false},
    {"PackService", "DiffPacks", "DiffPacksRequest", "PackDiff", false, false},
    {"PackService", "PrepareMountUpdate", "PrepareMountUpdateRequest", "PackUpdatePreview", false,
     false},
    {"PackService", "ConfirmMountUpdate", "ConfirmMountUpdateRequest", "PackMount", false, false},
    {"PackService", "ForkPack", "ForkPackRequest", "ForkPackResponse", false, false},
    {"LlmConfigService", "GetLlmConfig", "GetLlmConfigRequest", "LlmConfig", false, false},
    {"LlmConfigService", "GetEmbedderStatus", "GetEmbedderStatusRequest", "EmbedderStatus", false,
     false},
    {"LlmConfigService", "GetRerankerStatus", "GetRerankerStatusRequest", "EmbedderStatus", false,
     false},
    {"LlmConfigService", "UpsertProvider", "UpsertProviderRequest", "LlmConfigAck", false, false},
    {"LlmConfigService", "RemoveProvider", "RemoveProviderRequest", "LlmConfigAck", false, false},
    {"LlmConfigService", "SyncProviderModels", "SyncProviderModelsRequest", "LlmConfigAck", false,
     false},
    {"LlmConfigService", "SetModelAllowed", "SetModelAllowedRequest", "LlmConfigAck", false, false},
    {"LlmConfigService", "AssignRole", "AssignRoleRequest", "LlmConfigAck", false, false},
    {"LlmConfigService", "ClearRole", "ClearRoleRequest", "LlmConfigAck", false, false},
    {"LlmConfigService", "SetEmbedder", "SetEmbedderRequest", "LlmConfigAck", false, false},
    {"LlmConfigService", "CompleteChatGptLogin", "CompleteChatGptLoginRequest", "LlmConfigAck",
     false, false},
    {"LlmConfigService", "GetLlmUsage", "GetLlmUsageRequest", "GetLlmUsageResponse", false, false},
    {"LlmConfigService", "DetectStructuredMode", "DetectStructuredModeRequest",
     "DetectStructuredModeResponse", false, false},
    {"InferenceService", "Embed", "EmbedRequest", "EmbedResponse", false, false},
    {"InferenceService", "Rerank", "RerankRequest", "RerankResponse", false, false},
    {"InferenceService", "GetCapabilities", "GetCapabilitiesRequest", "GetCapabilitiesResponse",
     false, false},
    {"AdminService", "RegisterReviewer", "RegisterReviewerRequest", "RegisterReviewerResponse",
     false, false},
    {"AdminService", "ListReviewers", "ListReviewersRequest", "ListReviewersResponse", false,
     false},
    {"AdminService", "RunReviewer", "RunReviewerRequest", "RunReviewerResponse", false, false},
    {"AdminService", "RegisterProfile", "RegisterProfileRequest", "RegisterProfileResponse", false,
     false},
    {"AdminService", "ReplayEnrichment", "ReplayEnrichmentRequest", "ReplayEnrichmentResponse",
     false, false},
    {"AdminService", "Revoke", "RevokeRequest", "RevokeResponse", false, false},
    {"AdminService", "SetGroupPolicy", "SetGroupPolicyRequest", "SetGroupPolicyResponse", false,
     false},
    {"AdminService", "RotateNodeKey", "RotateNodeKeyRequest", "RotateNodeKeyResponse", false,
     false},
    {"AdminService", "JoinCluster", "JoinClusterRequest", "JoinClusterResponse", false, false},
    {"AdminService", "LeaveCluster", "LeaveClusterRequest", "LeaveClusterResponse", false, false},
    {"AdminService", "WipeNamespace", "WipeNamespaceRequest", "WipeNamespaceResponse", false,
     false},
    {"AdminService", "WipeData", "WipeDataRequest", "WipeDataResponse", false, false},
    {"AdminService", "MergeEntities", "MergeEntitiesRequest", "MergeEntitiesResponse", false,
     false},
    {"PromptService", "ListPrompts", "ListPromptsRequest", "ListPromptsResponse", false, false},
    {"PromptService", "GetPrompt", "GetPromptRequest", "GetPromptResponse", false, false},
    {"PromptService", "UpdatePrompt", "UpdatePromptRequest", "UpdatePromptResponse", false, false},
    {"PromptService", "ResetPrompt", "ResetPromptRequest", "ResetPromptResponse", false, false},
    {"PromptService", "RunPrompt", "RunPromptRequest", "RunPromptResponse", false, false},
    {"AdminInspectService", "GetClusterStatus", "GetClusterStatusRequest", "ClusterStatus", false,
     false},
    {"AdminInspectService", "GetRoutingTable", "GetRoutingTableRequest", "RoutingTable", false,
     false},
    {"AdminInspectService", "ListGroups", "ListGroupsRequest", "GroupList", false, false},
    {"AdminInspectService", "GetGroupStats", "GetGroupStatsRequest", "GroupStats", false, false},
    {"AdminInspectService", "GetPerformanceMetrics", "GetPerformanceMetricsRequest",
     "PerformanceMetrics", false, false},
    {"AdminInspectService", "GetMemoryOps", "GetMemoryOpsRequest", "MemoryOpsSnapshot", false,
     false},
    {"AdminInspectService", "GetMemoryOpTrace", "GetMemoryOpTraceRequest", "MemoryOpTrace", false,
     false},
    {"AdminInspectService", "GetPipelineStatus", "GetPipelineStatusRequest", "PipelineStatusList",
     false, false},
    {"AdminInspectService", "GetConfigPropagation", "GetConfigPropagationRequest",
     "ConfigPropagationList", false, false},
    {"AdminInspectService", "ListEnrichmentCheckpoints", "ListEnrichmentCheckpointsRequest",
     "EnrichmentCheckpointList", false, false},
    {"AdminInspectService", "GetStoreOverview", "GetStoreOverviewRequest", "StoreOverview", false,
     false},
    {"AdminInspectService", "InspectPostings", "InspectPostingsRequest", "InspectPostingsResponse",
     false, false},
    {"LogService", "GetLogs", "GetLogsRequest", "GetLogsResponse", false, false},
    {"LogService", "StreamLogs", "StreamLogsRequest", "StreamLogsResponse", false, true},
    {"LogService", "GetLogEvent", "GetLogEventRequest", "GetLogEventResponse", false, false},
    {"LogService", "ClearLogs", "ClearLogsRequest", "ClearLogsResponse", false, false},
    {"LogService", "TruncateLogs", "TruncateLogsRequest", "TruncateLogsResponse", false, false},
    {"SettingsService", "GetSettings", "GetSettingsRequest", "SettingsCatalog", false, false},
    {"SettingsService", "UpdateSetting", "UpdateSettingRequest", "UpdateSettingResponse", false,
     false},
    {"DelegationService", "Put", "PutDelegationsRequest", "PutDelegationsResponse", false, false},
    {"DelegationService", "Get", "GetDelegationsRequest", "GetDelegationsResponse", false, false},
};

// The served schema as a reflection client resolves it: a pool over the embedded descriptor set.
class ServedSchema {
 public:
  // Parses the embedded set and hands each file to the database. The pool builds descriptors from
  // there when a lookup first asks for them, so files need not be added in dependency order.
  ServedSchema() {
    gp::FileDescriptorSet set;
    const auto bytes = served_descriptor_set();
    // ADD_FAILURE records the problem without leaving the constructor, so the object still exists
    // and the lookups that follow work on whatever was parsed.
    if (!set.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      ADD_FAILURE() << "the embedded descriptor set does not parse";
    }
    for (const auto& file : set.file()) {
      files_.insert(file.name());
      db_.Add(file);
    }
  }
  const gp::DescriptorPool& pool() const { return pool_; }
  bool has_file(const std::string& name) const { return files_.count(name) > 0; }

 private:
  // Must be declared before pool_: the pool is initialized with the address of this database and
  // reads from it during later lookups. Members are destroyed in reverse order, so the database
  // also outlives the pool.
  gp::SimpleDescriptorDatabase db_;
  gp::DescriptorPool pool_{&db_};
  std::set<std::string> files_;
};

const ServedSchema& served() {
  // Built on the first call, which comes from inside a running test, so a parse failure is
  // reported against that test. The object is never deleted; descriptor pointers taken from its
  // pool stay valid until the process ends.
  static const auto* const schema = new ServedSchema();
  return *schema;
}

// The compiled-in descriptors of the API files linked into this binary.
std::vector<const gp::FileDescriptor*> compiled_api_files() {
  // Each generated class leads to the file that defines it. Naming the classes also ties their
  // generated code into the binary, which registers those files in the generated pool that
  // check_methods reads afterwards. A new API file needs one of its messages here to be compared
  // with the served schema.
  return {
      v1::CypherRequest::descriptor()->file(),
      v1::SearchRequest::descriptor()->file(),
      v1::AddEpisodeRequest::descriptor()->file(),
      v1::PackValue::descriptor()->file(),
      v1::LlmConfig::descriptor()->file(),
      v1::EmbedRequest::descriptor()->file(),
      v1::PromptInfo::descriptor()->file(),
      v1::DebugEvent::descriptor()->file(),
      v1::Setting::descriptor()->file(),
      v1::DelegationEnvelope::descriptor()->file(),
      v1::MergeEntitiesRequest::descriptor()->file(),
      v1::ClusterStatus::descriptor()->file(),
  };
}

// Checks one pool against the method table; returns the services whose files it lacks.
std::set<std::string> check_methods(const gp::DescriptorPool& pool, const std::string& which) {
  std::set<std::string> missing;
  // Counts the methods found so far for each service. Inside the loop the count is the index
  // expected for the next method; after the loop it is the expected total.
  std::map<std::string, int> next_index;
  for (const auto& row : kMethods) {
    SCOPED_TRACE(which + ": " + row.service + "/" + row.method);
    const auto* service = pool.FindServiceByName(std::string("kelvarin.v1.") + row.service);
    if (service == nullptr) {
      // A service whose file is also unknown to the pool is returned to the caller as missing. If
      // the file is there but the service is not, the schema itself is wrong and the test fails.
      if (pool.FindFileByName(kServiceFile.at(row.service)) == nullptr) {
        missing.insert(row.service);
      } else {
        ADD_FAILURE() << "service is not defined";
      }
      continue;
    }
    const auto* method = service->FindMethodByName(row.method);
    if (method == nullptr) {
      ADD_FAILURE() << "method is not defined";
      // The counter is not advanced for a method that was not found. If a table lists A, B, C and
      // the schema has only A and C, then C is expected at index 1, where it is, and B is the
      // single failure.
      continue;
    }
    // A method inserted into the middle of a service shifts the index of those after it, so this
    // fails for each of them; a method appended at the end is caught by the count below instead.
    EXPECT_EQ(method->index(), next_index[row.service]++) << "methods out of order";
    EXPECT_EQ(method->input_type()->full_name(), std::string("kelvarin.v1.") + row.request);
    EXPECT_EQ(method->output_type()->full_name(), std::string("kelvarin.v1.") + row.response);
    EXPECT_EQ(method->client_streaming(), row.client_streaming);
    EXPECT_EQ(method->server_streaming(), row.server_streaming);
  }
  for (const auto& [name, count] : next_index) {
    // Not null: a service enters next_index only after it and one of its methods were found in
    // this same pool.
    const auto* service = pool.FindServiceByName("kelvarin.v1." + name);
    EXPECT_EQ(service->method_count(), count) << which << ": " << name << " has extra methods";
  }
  return missing;
}

// Compares the method table with two pools, the embedded set that is served and the descriptors
// compiled into this binary, then compares the two pools with each other. The served pool decides
// whether the test ends as skipped.
TEST(ServiceSchema, EveryMethodHasItsTypesAndStreamingKind) {
  const auto missing = check_methods(served().pool(), "served");

  // The compiled-in pool must agree for every API file linked here.
  for (const auto* file : compiled_api_files()) {
    for (int i = 0; i < file->service_count(); ++i) {
      const auto* service = file->service(i);
      const auto* same = served().pool().FindServiceByName(service->full_name());
      ASSERT_NE(same, nullptr) << service->full_name() << " is compiled in but not served";
      // The two descriptors live in different pools, so their addresses differ even for equal
      // schemas. The printed definition is compared instead, which covers method names, types and
      // streaming keywords in order.
      EXPECT_EQ(service->DebugString(), same->DebugString());
    }
  }
  check_methods(*gp::DescriptorPool::generated_pool(), "compiled");

  // No service in the API files beyond the table.
  std::set<std::string> tabled;
  // Short service names, matched against name() and not full_name() below. This closes the gap
  // left by check_methods, which looks up the services it has rows for and would not notice a new
  // one.
  for (const auto& row : kMethods) tabled.insert(row.service);
  for (const auto& name : kApiFiles) {
    const auto* file = served().pool().FindFileByName(name);
    if (file == nullptr) continue;
    for (int i = 0; i < file->service_count(); ++i) {
      EXPECT_TRUE(tabled.count(file->service(i)->name())) << file->service(i)->full_name();
    }
  }

  // The skip comes last because GTEST_SKIP returns from the test: the services that do exist have
  // been checked by then, and a failure recorded earlier still makes the test fail.
  if (!missing.empty()) {
    std::string list;
    for (const auto& s : missing) list += " " + s + " (" + kServiceFile.at(s) + ")";
    GTEST_SKIP() << "schema files not written yet, their services are unchecked:" << list;
  }
}

// Every field with explicit presence outside a oneof: readers tell absent from zero here.
TEST(ServiceSchema, ExplicitPresenceExactlyWhereReadersNeedIt) {
  // Compared in both directions with the fields that carry the `optional` keyword: a name listed
  // here must be found, and a field found must be listed. Adding or dropping `optional` in a
  // schema file therefore needs the matching edit here.
  const std::set<std::string> expected = {
      "kelvarin.v1.Reranker.as_of_us",
      "kelvarin.v1.Filters.as_of_us",
      "kelvarin.v1.Filters.tx_at_us",
      "kelvarin.v1.ScoredResult.conflict_ref",
      "kelvarin.v1.ScoredResult.pack",
      "kelvarin.v1.PackNode.authored_tx_at_us",
      "kelvarin.v1.PackEdge.expired_at_us",
      "kelvarin.v1.PackEdge.valid_at_us",
      "kelvarin.v1.PackEdge.invalid_at_us",
      "kelvarin.v1.PackEdge.authored_tx_start_us",
      "kelvarin.v1.PackEdge.authored_tx_end_us",
      "kelvarin.v1.PackCitation.repository_revision",
      "kelvarin.v1.PackCitation.path",
      "kelvarin.v1.MountPackRequest.trust_weight",
      "kelvarin.v1.RateLimits.requests_per_sec",
      "kelvarin.v1.RateLimits.tokens_per_min",
      "kelvarin.v1.ChatParams.temperature",
      "kelvarin.v1.ChatParams.max_tokens",
      "kelvarin.v1.ChatParams.top_p",
      "kelvarin.v1.InferenceProfile.api_key_ref",
      "kelvarin.v1.InferenceProfile.base_url",
  };
  std::set<std::string> found;
  std::set<std::string> absent_files;
  // A std::function rather than a plain lambda, because the body calls itself by name to descend
  // into nested message types, to whatever depth they go.
  std::function<void(const gp::Descriptor*)> visit = [&](const gp::Descriptor* m) {
    for (int i = 0; i < m->field_count(); ++i) {
      const auto* f = m->field(i);
      // `optional` scalars are synthetic oneofs; message fields always track presence, so only
      // the ones marked `optional` on purpose count.
      if (f->has_optional_keyword()) found.insert(f->full_name());
    }
    for (int i = 0; i < m->nested_type_count(); ++i) visit(m->nested_type(i));
  };
  for (const auto& name : kApiFiles) {
    const auto* file = served().pool().FindFileByName(name);
    if (file == nullptr) {
      // An absent file is remembered rather than failed, since the check of the expected names
      // below needs to know about it.
      absent_files.insert(name);
      continue;
    }
    for (int i = 0; i < file->message_type_count(); ++i) visit(file->message_type(i));
  }
  for (const auto& name : expected) {
    const auto* f = served().pool().FindFieldByName(name);
    // A name that resolves to no field is passed over only while admin.proto is not served. With
    // that file present, an unknown name falls through and fails, as it cannot be in `found`. A
    // field that does resolve but lacks the keyword fails in either case.
    if (f == nullptr && absent_files.count("kelvarin/v1/admin.proto")) continue;
    EXPECT_TRUE(found.count(name)) << name << " must be optional";
  }
  // The reverse direction: a field that gained `optional` without being listed starts to write its
  // zeros on the wire, which changes the bytes for the same values.
  for (const auto& name : found)
    EXPECT_TRUE(expected.count(name)) << name << " must not be optional";
}

TEST(ServiceSchema, OneofsGroupTheirArms) {
  struct Case {
    const char* message;
    const char* oneof;
    std::vector<std::string> fields;
  };
  // Arms are listed in the order of their declaration, and the vectors are compared element by
  // element, so a moved arm fails just like a missing or an added one.
  const Case cases[] = {
      {"RoutingError", "detail", {"not_leader", "routing_stale", "resource_exhausted"}},
      {"AddDocumentChunk", "chunk", {"header", "data"}},
      {"PackValue",
       "kind",
       {"null_value", "bool_value", "int_value", "float_value", "string_value", "timestamp_us",
        "list_value", "object_value", "bytes_value"}},
      {"PackRecordBatchEntry", "record", {"node", "edge"}},
      {"PackStreamHeader", "operation", {"inspect", "install"}},
      {"ForkPackRequest", "selection", {"all", "local_ids"}},
      {"StreamLogsResponse", "item", {"event", "warning"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto* m = served().pool().FindMessageTypeByName(std::string("kelvarin.v1.") + c.message);
    // An ASSERT inside the loop ends the whole test, not just this case; without the descriptor
    // the lines below would dereference null.
    ASSERT_NE(m, nullptr);
    const auto* oneof = m->FindOneofByName(c.oneof);
    ASSERT_NE(oneof, nullptr);
    std::vector<std::string> arms;
    for (int i = 0; i < oneof->field_count(); ++i) arms.push_back(oneof->field(i)->name());
    EXPECT_EQ(arms, c.fields);
    // No other field of the message belongs to a real oneof.
    for (int i = 0; i < m->field_count(); ++i) {
      const auto* f = m->field(i);
      // real_containing_oneof() is null for the synthetic oneof that protobuf creates around an
      // `optional` scalar. Plain containing_oneof() would report those fields as members of a
      // second oneof.
      if (f->real_containing_oneof() != nullptr) {
        EXPECT_EQ(f->real_containing_oneof(), oneof) << f->name();
      }
    }
  }
}

TEST(ServiceSchema, SkippedNumbersAreReserved) {
  struct Case {
    const char* message;
    std::vector<int> numbers;
  };
  // Numbers that must stay out of use. If a new field took one of them, bytes written with the
  // number's former meaning would be read as that field.
  const Case cases[] = {
      {"Filters", {1, 2}},
      {"MemoryContextRequest", {4, 5, 6}},
      {"ExportPackRequest", {14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto* m = served().pool().FindMessageTypeByName(std::string("kelvarin.v1.") + c.message);
    ASSERT_NE(m, nullptr);
    std::vector<int> reserved;
    for (int i = 0; i < m->reserved_range_count(); ++i) {
      // Reserved ranges of a message are half-open: `reserved 4 to 6` is held as start 4, end 7,
      // and expands to 4, 5, 6. Treating the end as inclusive would add 7 to the list.
      for (int n = m->reserved_range(i)->start; n < m->reserved_range(i)->end; ++n) {
        reserved.push_back(n);
      }
    }
    // The expanded numbers keep the order of the declaration, so the schema has to reserve them in
    // ascending order to match.
    EXPECT_EQ(reserved, c.numbers);
    for (int n : c.numbers) EXPECT_EQ(m->FindFieldByNumber(n), nullptr);
  }
}

// Puts an underscore before each capital except the first character: "BackendKind" becomes
// "BACKEND_KIND". Runs of capitals are split letter by letter, so "LLMRole" would give
// "L_L_M_ROLE"; an enum name has to spell the acronym as "Llm" to produce the usual prefix.
std::string upper_snake(std::string_view camel) {
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    const char c = camel[i];
    // The cast matters because std::isupper is undefined for negative values other than EOF, which
    // a signed char can hold.
    if (std::isupper(static_cast<unsigned char>(c)) && i > 0) out += '_';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// Value 0 of an enum is "<ENUM>_UNSPECIFIED", except the four enums whose zero is a real default.
TEST(ServiceSchema, EnumZeroIsUnspecifiedUnlessItIsARealDefault) {
  // Keyed by the short enum name, so an entry applies wherever an enum of that name is declared,
  // at file level or nested in a message.
  const std::map<std::string, std::string> real_defaults = {
      {"BackendKind", "BACKEND_KIND_OPENAI_COMPAT"},
      {"RunPolicy", "RUN_POLICY_ON_INGEST"},
      {"KeyAction", "KEY_ACTION_KEEP"},
      {"LlmCostSource", "LLM_COST_SOURCE_NONE"},
  };
  std::set<std::string> seen_defaults;
  std::function<void(const gp::EnumDescriptor*)> check = [&](const gp::EnumDescriptor* e) {
    const auto* zero = e->FindValueByNumber(0);
    // Leaves only the lambda, so the remaining enums are still checked; the value is dereferenced
    // right after. ASSERT macros need a function returning void, which this one is.
    ASSERT_NE(zero, nullptr) << e->full_name();
    if (auto it = real_defaults.find(e->name()); it != real_defaults.end()) {
      seen_defaults.insert(e->name());
      EXPECT_EQ(zero->name(), it->second);
    } else {
      // For an enum named "RunState", say, the expected zero would be "RUN_STATE_UNSPECIFIED".
      EXPECT_EQ(zero->name(), upper_snake(e->name()) + "_UNSPECIFIED") << e->full_name();
    }
  };
  // Enums can be declared inside messages at any depth, so this descends through the nested types;
  // the loop below starts it from each top-level message and checks the file-level enums directly.
  std::function<void(const gp::Descriptor*)> visit = [&](const gp::Descriptor* m) {
    for (int i = 0; i < m->enum_type_count(); ++i) check(m->enum_type(i));
    for (int i = 0; i < m->nested_type_count(); ++i) visit(m->nested_type(i));
  };
  for (const auto& name : kApiFiles) {
    const auto* file = served().pool().FindFileByName(name);
    if (file == nullptr) continue;
    for (int i = 0; i < file->enum_type_count(); ++i) check(file->enum_type(i));
    for (int i = 0; i < file->message_type_count(); ++i) visit(file->message_type(i));
  }
  // An exception for an enum that no longer exists would otherwise go unnoticed, because the loop
  // looks at enums and not at the entries of real_defaults. These two names must have been met.
  for (const auto& name : {"KeyAction", "LlmCostSource"}) EXPECT_TRUE(seen_defaults.count(name));
}

// Takes ints so that values above 0x7f can stand in a braced list, where converting them to a
// signed char would be a narrowing error. Zero bytes are kept too, whereas a string built from a C
// literal would end at the first one.
std::string bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

// A routing rejection whose arm holds only defaults still names the arm: a RoutingStale for epoch
// 0 is an empty message under field 2, and it decodes back to that arm.
TEST(ServiceWireForm, RoutingErrorArmSurvivesDefaultValues) {
  v1::RoutingError stale;
  // The mutable_ call is what selects the arm; setting the epoch to 0 adds no bytes. 0x12 is field
  // 2 with a length-delimited value (2 * 8 + 2 = 18), and 0x00 is the length of the empty message.
  stale.mutable_routing_stale()->set_current_epoch(0);
  EXPECT_EQ(stale.SerializeAsString(), bytes({0x12, 0x00}));

  v1::RoutingError decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes({0x12, 0x00})));
  EXPECT_EQ(decoded.detail_case(), v1::RoutingError::kRoutingStale);
  EXPECT_EQ(decoded.routing_stale().current_epoch(), 0u);

  v1::RoutingError leader;
  leader.mutable_not_leader()->set_leader_node(7);
  leader.mutable_not_leader()->set_leader_addr("h:1");
  // 0x0a opens field 1 with 7 bytes inside: 08 07 is the node number 7, and 12 03 is followed by
  // the three characters of the address, so 2 + 2 + 3 = 7.
  EXPECT_EQ(leader.SerializeAsString(), bytes({0x0a, 0x07, 0x08, 0x07, 0x12, 0x03, 'h', ':', '1'}));

  v1::RoutingError throttled;
  // The largest 32-bit unsigned value has to come back without truncation or a change of sign.
  // ParseFromString clears the message first, so `decoded` moves from the stale arm to this one.
  throttled.mutable_resource_exhausted()->set_retry_after_ms(4294967295u);
  ASSERT_TRUE(decoded.ParseFromString(throttled.SerializeAsString()));
  EXPECT_EQ(decoded.detail_case(), v1::RoutingError::kResourceExhausted);
  EXPECT_EQ(decoded.resource_exhausted().retry_after_ms(), 4294967295u);
}

// Field 127 marks a batch envelope: in the canonical encoding it is the last thing in the payload,
// the bytes F8 07 01, and a bare record read as an envelope lacks it.
TEST(ServiceWireForm, BatchEnvelopesEndWithTheirFormatMarker) {
  const std::string id(16, '\x01');
  v1::PackRecordBatch records;
  records.add_entries()->mutable_node()->set_local_id(id);
  records.add_entries()->mutable_edge()->set_local_id(id);
  // The marker is set after the entries here, but the order of the setters does not matter: the
  // generated code writes fields by ascending number, and that puts 127 behind the entries.
  records.set_batch_format(1);
  v1::PackCitationBatch citations;
  citations.add_entries()->set_local_id(id);
  citations.set_batch_format(1);
  v1::PackEvidenceBatch evidence;
  evidence.add_entries()->set_local_id(id);
  evidence.set_batch_format(1);
  // The tag of field 127 as a varint is 127 * 8 + 0 = 1016, written in groups of seven bits as F8
  // 07; the value 1 follows as 01.
  const std::string marker = bytes({0xf8, 0x07, 0x01});
  for (const gp::Message* m :
       std::initializer_list<const gp::Message*>{&records, &citations, &evidence}) {
    SCOPED_TRACE(m->GetTypeName());
    const std::string wire = m->SerializeAsString();
    // Guards the subtraction below: sizes are unsigned, so a shorter payload would wrap to a huge
    // offset and substr would throw.
    ASSERT_GE(wire.size(), marker.size());
    EXPECT_EQ(wire.substr(wire.size() - marker.size()), marker);
  }

  v1::PackNode bare;
  bare.set_local_id(id);
  bare.set_name("n");
  v1::PackRecordBatch as_envelope;
  const bool decodes = as_envelope.ParseFromString(bare.SerializeAsString());
  // Both outcomes are acceptable for a bare record: the bytes may fail to parse as an envelope, or
  // they may parse with the unknown or mismatched parts set aside and leave batch_format at 0. A
  // reader therefore has to test the parse result and the marker together.
  EXPECT_FALSE(decodes && as_envelope.batch_format() == 1);
}

// The manifest digest is computed over the stored manifest without its trailing field 3 (tag 0x1A,
// length 32, the digest); a present but empty transport_hints is written and so changes that input.
TEST(ServiceWireForm, ManifestDigestIsTheTrailingField) {
  v1::PackManifest manifest;
  manifest.mutable_core()->set_title("t");
  const std::string without_digest = manifest.SerializeAsString();
  // 0a 03 opens the core as field 1 with three bytes, and inside it 1a 01 't' is the title. The
  // title's tag is the same byte as that of the digest one level up, so searching for 0x1A would
  // not find the digest reliably; its position at the end does.
  EXPECT_EQ(without_digest, bytes({0x0a, 0x03, 0x1a, 0x01, 't'}));

  const std::string digest(32, '\xab');
  manifest.set_manifest_digest(digest);
  // The digest adds 2 + 32 = 34 bytes at the end, and the bytes before them are identical to the
  // manifest serialized without it. Removing that suffix restores the digest input without
  // encoding the manifest again.
  EXPECT_EQ(manifest.SerializeAsString(), without_digest + bytes({0x1a, 0x20}) + digest);

  // The digest has to go first so that the remaining difference comes from transport_hints alone.
  manifest.clear_manifest_digest();
  // Calling the mutable accessor is enough to make the submessage present, even if nothing is set
  // in it. Code that computes a digest must not touch it just to look; has_transport_hints() asks
  // without changing the message.
  manifest.mutable_transport_hints();
  EXPECT_EQ(manifest.SerializeAsString(), without_digest + bytes({0x12, 0x00}));
}

// Present zeros of `optional` fields are written; implicit-presence zeros are not.
TEST(ServiceWireForm, OptionalZeroIsWrittenImplicitZeroIsNot) {
  v1::PackNode node;
  node.set_authored_tx_at_us(0);
  // 0x50 is field 10 as a varint (10 * 8 + 0 = 80), followed by the value 0. The two bytes are the
  // whole difference between "authored at 0" and "not given".
  EXPECT_EQ(node.SerializeAsString(), bytes({0x50, 0x00}));
  v1::PackNode decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes({0x50, 0x00})));
  EXPECT_TRUE(decoded.has_authored_tx_at_us());
  // Parsing an empty string succeeds and resets the message, so the presence left by the previous
  // parse is gone and the field reads as absent.
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_FALSE(decoded.has_authored_tx_at_us());

  v1::PackMount mount;
  mount.set_group_id("g");
  mount.set_trust_weight(0.0f);
  // Just the group id is written: field 1, length 1, 'g'. The weight of 0 leaves no trace, and the
  // reader below gets 0 from the default; it cannot tell a stored zero from a missing field.
  EXPECT_EQ(mount.SerializeAsString(), bytes({0x0a, 0x01, 'g'}));
  v1::PackMount mount_back;
  ASSERT_TRUE(mount_back.ParseFromString(mount.SerializeAsString()));
  EXPECT_EQ(mount_back.trust_weight(), 0.0f);

  v1::MountPackRequest request;
  EXPECT_FALSE(request.has_trust_weight());
  request.set_trust_weight(0.0f);
  // 0x1d is field 3 with a fixed 32-bit value (3 * 8 + 5 = 29), then the four zero bytes of the
  // float. The request can thus ask for a weight of 0 explicitly, which differs from leaving the
  // weight out.
  EXPECT_EQ(request.SerializeAsString(), bytes({0x1d, 0x00, 0x00, 0x00, 0x00}));

  v1::PackProvenance provenance;
  provenance.set_trust_weight(0.0f);
  // With its single set field at an implicit zero, the message serializes to nothing at all, so an
  // empty payload is a valid encoding and not a sign of failure.
  EXPECT_TRUE(provenance.SerializeAsString().empty());
}

// Enum numbers a reader does not know (a newer node's debug stage, a reranker kind out of range)
// are carried through unchanged.
TEST(ServiceWireForm, UnknownEnumNumbersPassThrough) {
  v1::DebugEvent event;
  // 0x38 is field 7 as a varint (7 * 8 = 56), and 24 is the stage number. It is kept in the field
  // as a plain integer, and serializing gives the same two bytes.
  ASSERT_TRUE(event.ParseFromString(bytes({0x38, 24})));
  EXPECT_EQ(static_cast<int>(event.stage()), 24);
  EXPECT_EQ(event.SerializeAsString(), bytes({0x38, 24}));

  v1::Reranker reranker;
  ASSERT_TRUE(reranker.ParseFromString(bytes({0x08, 9})));
  EXPECT_EQ(static_cast<int>(reranker.kind()), 9);
  // 9 has no name in the enum, yet parsing accepted it. Code that switches on the kind needs a
  // branch for such numbers, or a check like this one before it relies on the value.
  EXPECT_FALSE(v1::RerankerKind_IsValid(reranker.kind()));

  v1::CypherRequest cypher;
  // 0x18 is field 3 as a varint; the consistency number arrives as sent, so judging it is left to
  // the code that handles the request.
  ASSERT_TRUE(cypher.ParseFromString(bytes({0x18, 7})));
  EXPECT_EQ(static_cast<int>(cypher.consistency()), 7);
}

}  // namespace
}  // namespace kelvarin::proto
