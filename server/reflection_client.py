"""A reflection client that knows only the node's address.

Usage: reflection_client.py HOST:PORT GENERATED_DIR

GENERATED_DIR holds the Python messages of the reflection protocol (made by protoc from the files
the build writes from server/reflection/reflection.proto.in). For both protocol versions the client lists the services, fetches schema files
by symbol and by name with their comments, builds a request type from the fetched descriptors, and
checks the error answer for an unknown file and the status that ends a stream whose request does
not decode. It prints one "ok <version>" line per version and exits non-zero on the first
mismatch.
"""

import importlib.util
import sys

import client_exit
import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

EXPECTED_SERVICES = [
    "kelvarin.v1.QueryService",
    "kelvarin.v1.LogService",
    "grpc.reflection.v1.ServerReflection",
    "grpc.reflection.v1alpha.ServerReflection",
]


def load(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def check(cond, what):
    if not cond:
        print("FAIL: " + what)
        sys.exit(1)


def files_of(resp):
    check(resp.WhichOneof("message_response") == "file_descriptor_response",
          "expected files, got " + str(resp))
    out = []
    for raw in resp.file_descriptor_response.file_descriptor_proto:
        f = descriptor_pb2.FileDescriptorProto()
        f.ParseFromString(raw)
        out.append(f)
    return out


def has_comment(file, text):
    return any(text in loc.leading_comments or text in loc.trailing_comments
               for loc in file.source_code_info.location)


def build_pool(files):
    pool = descriptor_pool.DescriptorPool()
    pending = list(files)
    added = set()
    while pending:
        progress = False
        for f in list(pending):
            if all(d in added for d in f.dependency):
                pool.Add(f)
                added.add(f.name)
                pending.remove(f)
                progress = True
        check(progress, "files whose imports never arrived: " + ", ".join(f.name for f in pending))
    return pool


def run(address, gen_dir, version):
    pb = load("%s/grpc/reflection/%s/reflection_pb2.py" % (gen_dir, version), "refl_" + version)
    channel = grpc.insecure_channel(address)
    call = channel.stream_stream(
        "/grpc.reflection.%s.ServerReflection/ServerReflectionInfo" % version,
        request_serializer=pb.ServerReflectionRequest.SerializeToString,
        response_deserializer=pb.ServerReflectionResponse.FromString)
    Req = pb.ServerReflectionRequest
    requests = [
        Req(list_services=""),
        Req(file_containing_symbol="kelvarin.v1.LogService"),
        Req(file_by_filename="kelvarin/v1/query.proto"),
        Req(file_by_filename="nope.proto"),
        Req(file_containing_symbol="kelvarin.v1.LogService.GetLogs"),
        Req(file_containing_symbol="grpc.reflection.%s.ServerReflection" % version),
        Req(all_extension_numbers_of_type="kelvarin.v1.CypherRequest"),
        Req(file_containing_extension=pb.ExtensionRequest(
            containing_type="kelvarin.v1.CypherRequest", extension_number=100)),
        Req(file_containing_symbol="kelvarin.v1.NoSuchThing"),
    ]
    responses = list(call(iter(requests), timeout=20))
    check(len(responses) == len(requests), "one answer per request")
    for req, resp in zip(requests, responses):
        check(resp.original_request == req, "answer echoes its request")

    names = [s.name for s in responses[0].list_services_response.service]
    check(names == EXPECTED_SERVICES, "services listed: %s" % names)

    log_files = files_of(responses[1])
    check(log_files[0].name == "kelvarin/v1/debug_log.proto", "file of LogService")
    check(has_comment(log_files[0], "Constraints; absent means all events."),
          "debug_log.proto carries its comments")

    query_files = files_of(responses[2])
    check(query_files[0].name == "kelvarin/v1/query.proto", "query.proto comes first")
    check(has_comment(query_files[0], "Cypher, hybrid search and one-shot generation."),
          "query.proto carries its comments")
    # Files already sent on this stream are not repeated; together the answers hold every import.
    pool = build_pool(log_files + query_files)
    service = pool.FindServiceByName("kelvarin.v1.QueryService")
    method = service.FindMethodByName("ExecuteCypher")
    request_class = message_factory.MessageFactory(pool).GetPrototype(method.input_type)
    request_class()  # a request can be built from the fetched descriptors alone

    err = responses[3]
    check(err.WhichOneof("message_response") == "error_response", "unknown file is an error")
    check(err.error_response.error_code == grpc.StatusCode.NOT_FOUND.value[0], "NOT_FOUND code")

    method_files = files_of(responses[4])
    check(method_files[0].name == "kelvarin/v1/debug_log.proto", "a method symbol resolves")

    own = files_of(responses[5])
    check(own[0].name == "grpc/reflection/%s/reflection.proto" % version,
          "the reflection service's own file resolves")
    ext = responses[6]
    check(ext.WhichOneof("message_response") == "all_extension_numbers_response",
          "extension numbers of a message type")
    check(ext.all_extension_numbers_response.base_type_name == "kelvarin.v1.CypherRequest",
          "base type named")
    check(list(ext.all_extension_numbers_response.extension_number) == [], "no extensions")
    for i in (7, 8):
        check(responses[i].WhichOneof("message_response") == "error_response",
              "not found: " + str(requests[i]))
        check(responses[i].error_response.error_code == grpc.StatusCode.NOT_FOUND.value[0],
              "NOT_FOUND code")
    # A request that does not decode (text that is not UTF-8) ends the stream with
    # INVALID_ARGUMENT saying so, after the answers to the requests before it; the stream must not
    # end OK as though the client had finished.
    raw = channel.stream_stream(
        "/grpc.reflection.%s.ServerReflection/ServerReflectionInfo" % version,
        request_serializer=lambda b: b,
        response_deserializer=pb.ServerReflectionResponse.FromString)
    listing = Req(list_services="").SerializeToString()
    marker = Req(file_containing_symbol="\u00a7").SerializeToString()
    broken = marker.replace("\u00a7".encode(), b"\xff\xfe")
    stream = raw(iter([listing, broken, listing]), timeout=20)
    answered = 0
    try:
        for _ in stream:
            answered += 1
        check(False, "an undecodable request ended the stream with OK")
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.INVALID_ARGUMENT,
              "undecodable request: %s %s" % (e.code(), e.details()))
        check("UTF-8" in e.details(), "the status says why: " + e.details())
    check(answered == 1, "the request before it was answered (%d answers)" % answered)
    print("ok " + version)


def main():
    address, gen_dir = sys.argv[1], sys.argv[2]
    for version in ("v1", "v1alpha"):
        run(address, gen_dir, version)


if __name__ == "__main__":
    client_exit.run(main)
