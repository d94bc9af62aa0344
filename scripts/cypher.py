#!/usr/bin/python3
"""Runs one Cypher script against a kelvarin node and prints the answer as JSON.

It needs only Debian's python3-grpcio and python3-protobuf: the node's schema is fetched through
server reflection, so no generated code is involved.

usage: cypher.py [--addr HOST:PORT] QUERY [NAME=JSON ...]

  --addr     the node's gRPC address (default 127.0.0.1:50051)
  QUERY      the Cypher script, for example "CREATE (p:Person {name: $name}) RETURN p.name"
  NAME=JSON  a parameter: its value is read as JSON, or taken as a plain string when it is not JSON

Exit status: 0 on an answer, 1 when the node answered an error (printed on standard error), 2 on
bad usage.
"""

import json
import sys

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory

REFLECTION = "grpc.reflection.v1.ServerReflection"
T = descriptor_pb2.FieldDescriptorProto


def reflection_messages():
    """The two messages of the reflection protocol that this script uses, described by hand."""
    f = descriptor_pb2.FileDescriptorProto(name="grpc/reflection/v1/reflection.proto",
                                           package="grpc.reflection.v1", syntax="proto3")
    req = f.message_type.add(name="ServerReflectionRequest")
    req.oneof_decl.add(name="message_request")
    for number, name in ((3, "file_by_filename"), (4, "file_containing_symbol")):
        req.field.add(name=name, number=number, type=T.TYPE_STRING, label=T.LABEL_OPTIONAL,
                      oneof_index=0)
    files = f.message_type.add(name="FileDescriptorResponse")
    files.field.add(name="file_descriptor_proto", number=1, type=T.TYPE_BYTES,
                    label=T.LABEL_REPEATED)
    err = f.message_type.add(name="ErrorResponse")
    err.field.add(name="error_code", number=1, type=T.TYPE_INT32, label=T.LABEL_OPTIONAL)
    err.field.add(name="error_message", number=2, type=T.TYPE_STRING, label=T.LABEL_OPTIONAL)
    resp = f.message_type.add(name="ServerReflectionResponse")
    resp.oneof_decl.add(name="message_response")
    resp.field.add(name="file_descriptor_response", number=4, type=T.TYPE_MESSAGE,
                   label=T.LABEL_OPTIONAL, oneof_index=0,
                   type_name=".grpc.reflection.v1.FileDescriptorResponse")
    resp.field.add(name="error_response", number=7, type=T.TYPE_MESSAGE, label=T.LABEL_OPTIONAL,
                   oneof_index=0, type_name=".grpc.reflection.v1.ErrorResponse")
    pool = descriptor_pool.DescriptorPool()
    pool.Add(f)
    factory = message_factory.MessageFactory(pool)
    return (factory.GetPrototype(pool.FindMessageTypeByName(
                "grpc.reflection.v1.ServerReflectionRequest")),
            factory.GetPrototype(pool.FindMessageTypeByName(
                "grpc.reflection.v1.ServerReflectionResponse")))


def query_schema(channel):
    """A descriptor pool holding the query service's file and everything it imports."""
    Req, Resp = reflection_messages()
    call = channel.stream_stream("/" + REFLECTION + "/ServerReflectionInfo",
                                 request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=Resp.FromString)

    def ask(**kw):
        (resp,) = list(call(iter([Req(**kw)]), timeout=10))
        if resp.WhichOneof("message_response") == "error_response":
            raise RuntimeError("reflection: " + resp.error_response.error_message)
        return [descriptor_pb2.FileDescriptorProto.FromString(raw)
                for raw in resp.file_descriptor_response.file_descriptor_proto]

    files = {f.name: f for f in ask(file_containing_symbol="kelvarin.v1.QueryService")}
    missing = [d for f in files.values() for d in f.dependency if d not in files]
    while missing:
        for f in ask(file_by_filename=missing.pop()):
            files.setdefault(f.name, f)
        missing = [d for f in files.values() for d in f.dependency if d not in files]
    pool, added = descriptor_pool.DescriptorPool(), set()

    def add(name):
        if name not in added:
            for dep in files[name].dependency:
                add(dep)
            pool.Add(files[name])
            added.add(name)

    for name in list(files):
        add(name)
    return pool


def main(argv):
    addr = "127.0.0.1:50051"
    if argv[:1] == ["--addr"] and len(argv) >= 2:
        addr, argv = argv[1], argv[2:]
    if not argv or argv[0].startswith("-"):
        sys.stderr.write(__doc__)
        return 2
    query, params = argv[0], {}
    for arg in argv[1:]:
        name, sep, text = arg.partition("=")
        if not sep or not name:
            sys.stderr.write("parameter %r is not NAME=JSON\n" % arg)
            return 2
        try:
            params[name] = json.loads(text)
        except ValueError:
            params[name] = text

    channel = grpc.insecure_channel(addr)
    try:
        # A node that is still starting accepts connections a moment after it says it listens.
        grpc.channel_ready_future(channel).result(timeout=20)
    except grpc.FutureTimeoutError:
        sys.stderr.write("no node answers at %s\n" % addr)
        return 1
    pool = query_schema(channel)
    factory = message_factory.MessageFactory(pool)
    Request = factory.GetPrototype(pool.FindMessageTypeByName("kelvarin.v1.CypherRequest"))
    Response = factory.GetPrototype(pool.FindMessageTypeByName("kelvarin.v1.CypherResponse"))
    request = Request(query=query)
    if params:
        request.params.update(params)
    execute = channel.unary_unary("/kelvarin.v1.QueryService/ExecuteCypher",
                                  request_serializer=lambda m: m.SerializeToString(),
                                  response_deserializer=Response.FromString)
    try:
        answer = execute(request, timeout=60)
    except grpc.RpcError as e:
        sys.stderr.write("%s: %s\n" % (e.code().name, e.details()))
        return 1
    print(json_format.MessageToJson(answer, descriptor_pool=pool))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
