/*
 * Answers gRPC reflection calls for two protocol versions from one process-wide descriptor pool,
 * built on first use and read-only afterwards. One template serves both versions: a request is
 * decoded from raw bytes, looked up in the pool and answered with one response, and a failed
 * lookup becomes an error inside that response while the stream goes on. Bytes that do not decode
 * end the call with INVALID_ARGUMENT instead. Files already sent are remembered per stream, which
 * keeps shared imports from being repeated. The same pool also turns service names into method
 * paths.
 */
#include "server/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "proto/canonical.h"
#include "proto/descriptor_set.h"

namespace kelvarin::server {

namespace {

namespace gp = google::protobuf;

// The embedded schema plus the reflection protocol's own files, in one pool, with each file's
// encoded descriptor as clients receive it.
class SchemaIndex {
 public:
  // The first caller builds the index, and C++ makes concurrent first callers wait for it. The
  // object is never deleted, so calls still running at process exit cannot find it destroyed.
  static const SchemaIndex& get() {
    static const SchemaIndex* index = new SchemaIndex();
    return *index;
  }

  const gp::DescriptorPool& pool() const { return pool_; }

  // The encoded descriptor of a file, or null.
  const std::string* encoded(const std::string& name) const {
    // The pointer stays valid for the life of the process, since the map does not change after
    // construction.
    auto it = encoded_.find(name);
    return it == encoded_.end() ? nullptr : &it->second;
  }

 private:
  SchemaIndex() {
    std::span<const uint8_t> set_bytes = proto::served_descriptor_set();
    gp::FileDescriptorSet set;
    bool ok = set.ParseFromArray(set_bytes.data(), static_cast<int>(set_bytes.size()));
    // BuildFile needs a file's imports in the pool already, so the set must list imported files
    // before the files that use them. After the first failure `ok` stays false and the remaining
    // adds are skipped.
    for (const gp::FileDescriptorProto& file : set.file()) {
      ok = ok && add(file);
    }
    // The reflection protocol's files come from the generated code linked into this program.
    for (const gp::FileDescriptor* f :
         {grpc::reflection::v1::ServerReflectionRequest::descriptor()->file(),
          grpc::reflection::v1alpha::ServerReflectionRequest::descriptor()->file()}) {
      gp::FileDescriptorProto file;
      f->CopyTo(&file);
      ok = ok && add(file);
    }
    if (!ok) {
      std::fputs("the compiled proto descriptor set is always a valid reflection registration\n",
                 stderr);
      std::abort();
    }
  }

  bool add(const gp::FileDescriptorProto& file) {
    // The first file of a name wins: if the embedded set already holds a reflection file, the
    // linked copy is ignored rather than built a second time.
    if (pool_.FindFileByName(file.name()) != nullptr) return true;
    if (pool_.BuildFile(file) == nullptr) return false;
    encoded_[file.name()] = file.SerializeAsString();
    return true;
  }

  gp::DescriptorPool pool_;
  std::map<std::string, std::string> encoded_;
};

// One reflection version, at `path` (its package's ServerReflectionInfo); both versions share the
// same message shapes. The stream's requests are taken as bytes: gRPC's typed stream reads a
// request that does not decode as the client's end of the stream, and the call would end OK with
// that request and every later one unanswered.
template <typename Request, typename Response>
class ReflectionService final : public grpc::Service {
 public:
  ReflectionService(const char* path, std::shared_ptr<const ServedServices> served)
      : served_(std::move(served)) {
    // Registers the method by hand so that the request type can be grpc::ByteBuffer while
    // responses stay typed. The service owns the method object, which owns its handler; the
    // handler keeps a raw `this`, so the service must outlive its calls.
    AddMethod(new grpc::internal::RpcServiceMethod(
        path, grpc::internal::RpcMethod::BIDI_STREAMING,
        new grpc::internal::BidiStreamingHandler<ReflectionService, grpc::ByteBuffer, Response>(
            [](ReflectionService* self, grpc::ServerContext* ctx,
               grpc::ServerReaderWriter<Response, grpc::ByteBuffer>* stream) {
              return self->ServerReflectionInfo(ctx, stream);
            },
            this)));
  }

 private:
  grpc::Status ServerReflectionInfo(grpc::ServerContext* ctx,
                                    grpc::ServerReaderWriter<Response, grpc::ByteBuffer>* stream) {
    const SchemaIndex& index = SchemaIndex::get();
    // Files already carried on this stream are not repeated as imports.
    std::set<std::string> sent;
    grpc::ByteBuffer raw;
    while (!ctx->IsCancelled() && stream->Read(&raw)) {
      Request req;
      if (!decode(raw, req)) {
        // Protobuf's parser only says yes or no, so the bytes are gathered and decoded again by
        // decode_canonical for its error text. If that second decode succeeds, the generic message
        // is used.
        std::vector<grpc::Slice> slices;
        std::string bytes;
        if (raw.Dump(&slices).ok()) {
          for (const grpc::Slice& s : slices) {
            bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
          }
        }
        Request scratch;
        auto why = proto::decode_canonical(bytes, &scratch);
        return {grpc::StatusCode::INVALID_ARGUMENT,
                why ? std::string("a reflection request is not a ServerReflectionRequest message")
                    : "a reflection request did not decode: " + why.error().display()};
      }
      Response resp;
      resp.set_valid_host(req.host());
      *resp.mutable_original_request() = req;
      switch (req.message_request_case()) {
        case Request::kFileByFilename: {
          const gp::FileDescriptor* f = index.pool().FindFileByName(req.file_by_filename());
          if (f == nullptr) {
            error(resp, grpc::StatusCode::NOT_FOUND, "file not found: " + req.file_by_filename());
          } else {
            add_file(index, f, sent, resp);
          }
          break;
        }
        case Request::kFileContainingSymbol: {
          const gp::FileDescriptor* f =
              index.pool().FindFileContainingSymbol(req.file_containing_symbol());
          if (f == nullptr) {
            error(resp, grpc::StatusCode::NOT_FOUND,
                  "symbol not found: " + req.file_containing_symbol());
          } else {
            add_file(index, f, sent, resp);
          }
          break;
        }
        case Request::kFileContainingExtension: {
          const auto& ext = req.file_containing_extension();
          const gp::Descriptor* type = index.pool().FindMessageTypeByName(ext.containing_type());
          // Extension numbers are looked up within the extended type, so an unknown type and an
          // unknown number give the same error.
          const gp::FieldDescriptor* field =
              type == nullptr ? nullptr
                              : index.pool().FindExtensionByNumber(type, ext.extension_number());
          if (field == nullptr) {
            error(resp, grpc::StatusCode::NOT_FOUND, "extension not found");
          } else {
            add_file(index, field->file(), sent, resp);
          }
          break;
        }
        case Request::kAllExtensionNumbersOfType: {
          const gp::Descriptor* type =
              index.pool().FindMessageTypeByName(req.all_extension_numbers_of_type());
          if (type == nullptr) {
            error(resp, grpc::StatusCode::NOT_FOUND,
                  "type not found: " + req.all_extension_numbers_of_type());
          } else {
            std::vector<const gp::FieldDescriptor*> exts;
            index.pool().FindAllExtensions(type, &exts);
            auto* out = resp.mutable_all_extension_numbers_response();
            out->set_base_type_name(type->full_name());
            for (const gp::FieldDescriptor* e : exts) out->add_extension_number(e->number());
          }
          break;
        }
        case Request::kListServices: {
          auto* out = resp.mutable_list_services_response();
          for (const std::string& name : served_->names) out->add_service()->set_name(name);
          break;
        }
        // Reached when no request field is set, which still decodes as a valid message. The error
        // travels in the response, so the client can go on using the stream.
        default:
          error(resp, grpc::StatusCode::INVALID_ARGUMENT, "empty reflection request");
          break;
      }
      if (!stream->Write(resp)) break;
    }
    return grpc::Status::OK;
  }

  static bool decode(const grpc::ByteBuffer& raw, Request& out) {
    // The reader needs a mutable buffer; reading from a copy leaves `raw` intact for the caller,
    // which dumps it when decoding fails.
    grpc::ByteBuffer copy(raw);
    grpc::ProtoBufferReader reader(&copy);
    return out.ParseFromZeroCopyStream(&reader);
  }

  static void error(Response& resp, grpc::StatusCode code, std::string message) {
    // The response's variants form a oneof, so touching this field makes the response an error;
    // the call's own status is unaffected.
    auto* e = resp.mutable_error_response();
    e->set_error_code(static_cast<int32_t>(code));
    e->set_error_message(std::move(message));
  }

  // The file itself first (always), then its imports, depth first, that the stream lacks.
  static void add_file(const SchemaIndex& index, const gp::FileDescriptor* file,
                       std::set<std::string>& sent, Response& resp) {
    auto* out = resp.mutable_file_descriptor_response();
    std::vector<const gp::FileDescriptor*> todo{file};
    bool first = true;
    while (!todo.empty()) {
      const gp::FileDescriptor* f = todo.back();
      todo.pop_back();
      bool fresh = sent.insert(f->name()).second;
      // The requested file goes out even if the stream has carried it, so a repeated request still
      // gets an answer. If A imports B and all were sent before, asking for A again yields A
      // alone: B is popped, found in `sent` and skipped.
      if (!fresh && !first) continue;
      first = false;
      if (const std::string* bytes = index.encoded(f->name())) {
        out->add_file_descriptor_proto(*bytes);
      }
      // Pushed in reverse because the stack pops the last entry first. If A imports B then C, and
      // B imports D, the order is A, B, D, C.
      for (int i = f->dependency_count() - 1; i >= 0; --i) todo.push_back(f->dependency(i));
    }
  }

  std::shared_ptr<const ServedServices> served_;
};

}  // namespace

std::unique_ptr<grpc::Service> make_reflection_v1(std::shared_ptr<const ServedServices> served) {
  namespace r = grpc::reflection::v1;
  return std::make_unique<
      ReflectionService<r::ServerReflectionRequest, r::ServerReflectionResponse>>(
      "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", std::move(served));
}

std::unique_ptr<grpc::Service> make_reflection_v1alpha(
    std::shared_ptr<const ServedServices> served) {
  namespace r = grpc::reflection::v1alpha;
  return std::make_unique<
      ReflectionService<r::ServerReflectionRequest, r::ServerReflectionResponse>>(
      "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", std::move(served));
}

std::vector<std::string> method_paths_of(const std::vector<std::string>& service_names) {
  const SchemaIndex& index = SchemaIndex::get();
  std::vector<std::string> paths;
  for (const std::string& name : service_names) {
    const gp::ServiceDescriptor* svc = index.pool().FindServiceByName(name);
    // Names missing from the pool are skipped; paths otherwise follow the order of the input, then
    // the order of methods in each service.
    if (svc == nullptr) continue;
    for (int i = 0; i < svc->method_count(); ++i) {
      paths.push_back("/" + svc->full_name() + "/" + svc->method(i)->name());
    }
  }
  return paths;
}

}  // namespace kelvarin::server
