#!/usr/bin/python3
"""A client that knows only the node's address.

It learns the schema through server reflection (both protocol versions), checks that the schema
files carry their comments, builds ExecuteCypher requests from the fetched descriptors alone, runs
a CREATE and a MATCH, and checks that a script that does not parse is answered INVALID_ARGUMENT with
its line and column.

Usage: reflection_client.py HOST:PORT
Exit status 0 when every check passed; the first failed check is printed on standard error.
"""

import re
import sys
import uuid

import client_exit
import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

T = descriptor_pb2.FieldDescriptorProto


def reflection_classes(package):
    """Request and response classes of the reflection protocol in `package`, built by hand: the
    client starts with no schema at all."""
    f = descriptor_pb2.FileDescriptorProto(name=package.replace(".", "/") + "/reflection.proto",
                                           package=package, syntax="proto3")

    def msg(name, fields):
        m = f.message_type.add(name=name)
        for num, fname, ftype, extra in fields:
            fd = m.field.add(name=fname, number=num, type=ftype, label=T.LABEL_OPTIONAL)
            if "type_name" in extra:
                fd.type_name = "." + package + "." + extra["type_name"]
            if extra.get("repeated"):
                fd.label = T.LABEL_REPEATED
            if "oneof" in extra:
                fd.oneof_index = extra["oneof"]
        return m

    req = msg("ServerReflectionRequest", [
        (1, "host", T.TYPE_STRING, {}),
        (3, "file_by_filename", T.TYPE_STRING, {"oneof": 0}),
        (4, "file_containing_symbol", T.TYPE_STRING, {"oneof": 0}),
        (7, "list_services", T.TYPE_STRING, {"oneof": 0}),
    ])
    req.oneof_decl.add(name="message_request")
    msg("FileDescriptorResponse", [(1, "file_descriptor_proto", T.TYPE_BYTES, {"repeated": True})])
    msg("ServiceResponse", [(1, "name", T.TYPE_STRING, {})])
    msg("ListServiceResponse",
        [(1, "service", T.TYPE_MESSAGE, {"type_name": "ServiceResponse", "repeated": True})])
    msg("ErrorResponse", [(1, "error_code", T.TYPE_INT32, {}), (2, "error_message", T.TYPE_STRING, {})])
    resp = msg("ServerReflectionResponse", [
        (1, "valid_host", T.TYPE_STRING, {}),
        (2, "original_request", T.TYPE_MESSAGE, {"type_name": "ServerReflectionRequest"}),
        (4, "file_descriptor_response", T.TYPE_MESSAGE,
         {"type_name": "FileDescriptorResponse", "oneof": 0}),
        (6, "list_services_response", T.TYPE_MESSAGE,
         {"type_name": "ListServiceResponse", "oneof": 0}),
        (7, "error_response", T.TYPE_MESSAGE, {"type_name": "ErrorResponse", "oneof": 0}),
    ])
    resp.oneof_decl.add(name="message_response")
    pool = descriptor_pool.DescriptorPool()
    pool.Add(f)
    factory = message_factory.MessageFactory(pool)
    return (factory.GetPrototype(pool.FindMessageTypeByName(package + ".ServerReflectionRequest")),
            factory.GetPrototype(pool.FindMessageTypeByName(package + ".ServerReflectionResponse")))


def check(cond, what):
    if not cond:
        sys.stderr.write("FAILED: " + what + "\n")
        sys.exit(1)


class Reflection:
    def __init__(self, channel, package):
        self.req_cls, self.resp_cls = reflection_classes(package)
        self.call = channel.stream_stream(
            "/" + package + ".ServerReflection/ServerReflectionInfo",
            request_serializer=lambda m: m.SerializeToString(),
            response_deserializer=self.resp_cls.FromString)
        self.package = package

    def ask(self, **kw):
        (resp,) = list(self.call(iter([self.req_cls(**kw)]), timeout=10))
        check(resp.WhichOneof("message_response") != "error_response",
              "%s answered an error to %s: %s" % (self.package, kw, resp.error_response))
        return resp

    def services(self):
        return sorted(s.name for s in self.ask(list_services="").list_services_response.service)

    def files_for(self, symbol):
        """Every file the symbol's file needs, fetched until no import is missing."""
        files = {}
        pending = [self.ask(file_containing_symbol=symbol)]
        while pending:
            for raw in pending.pop().file_descriptor_response.file_descriptor_proto:
                fdp = descriptor_pb2.FileDescriptorProto.FromString(raw)
                files.setdefault(fdp.name, fdp)
            for f in list(files.values()):
                for dep in f.dependency:
                    if dep not in files:
                        pending.append(self.ask(file_by_filename=dep))
        return files


def leading_comment(fdp, path):
    for loc in fdp.source_code_info.location:
        if list(loc.path) == path:
            return loc.leading_comments
    return ""


def main():
    addr = sys.argv[1]
    channel = grpc.insecure_channel(addr)
    grpc.channel_ready_future(channel).result(timeout=20)

    expected = {"kelvarin.v1.QueryService", "kelvarin.v1.MemoryService", "kelvarin.v1.PackService",
                "kelvarin.v1.AdminService", "kelvarin.v1.AdminInspectService",
                "kelvarin.v1.SettingsService", "kelvarin.v1.LlmConfigService",
                "kelvarin.v1.PromptService", "grpc.reflection.v1.ServerReflection",
                "grpc.reflection.v1alpha.ServerReflection"}
    files = None
    for package in ("grpc.reflection.v1", "grpc.reflection.v1alpha"):
        r = Reflection(channel, package)
        listed = set(r.services())
        check(expected <= listed, "%s lists %s, missing %s" % (package, sorted(listed),
                                                              sorted(expected - listed)))
        fetched = r.files_for("kelvarin.v1.QueryService")
        query = fetched.get("kelvarin/v1/query.proto")
        check(query is not None, "%s: no query.proto among %s" % (package, sorted(fetched)))
        # service 0 (path 6, 0), its method ExecuteCypher (path 2, 0)
        svc = [i for i, s in enumerate(query.service) if s.name == "QueryService"][0]
        comment = leading_comment(query, [6, svc, 2, 0])
        check("Cypher" in comment, "%s: ExecuteCypher has no comment (%r)" % (package, comment))
        files = fetched

    # A pool of the fetched files alone, added imports first.
    pool = descriptor_pool.DescriptorPool()
    added = set()

    def add(name):
        if name in added:
            return
        for dep in files[name].dependency:
            add(dep)
        pool.Add(files[name])
        added.add(name)

    for name in files:
        add(name)
    factory = message_factory.MessageFactory(pool)
    Req = factory.GetPrototype(pool.FindMessageTypeByName("kelvarin.v1.CypherRequest"))
    Resp = factory.GetPrototype(pool.FindMessageTypeByName("kelvarin.v1.CypherResponse"))
    execute = channel.unary_unary("/kelvarin.v1.QueryService/ExecuteCypher",
                                  request_serializer=lambda m: m.SerializeToString(),
                                  response_deserializer=Resp.FromString)

    create = Req(query="CREATE (p:Person {uuid: $uuid, name: $name, age: $age}) "
                       "RETURN p.name AS name, p.age AS age")
    created_uuid = str(uuid.uuid4())
    create.params.fields["uuid"].string_value = created_uuid
    create.params.fields["name"].string_value = "Ada"
    create.params.fields["age"].number_value = 36
    out = execute(create, timeout=30)
    check(list(out.columns) == ["name", "age"], "CREATE columns %s" % list(out.columns))
    check(len(out.rows) == 1 and out.rows[0].values[0].string_value == "Ada"
          and out.rows[0].values[1].int_value == 36, "CREATE rows %s" % out.rows)
    check(out.HasField("summary") and list(out.summary.created_uuids) == [created_uuid],
          "CREATE summary %s" % out.summary)

    match = Req(query="MATCH (p:Person) WHERE p.name = 'Ada' RETURN p.name AS name, p.age AS age")
    out = execute(match, timeout=30)
    check(len(out.rows) == 1 and out.rows[0].values[0].string_value == "Ada"
          and out.rows[0].values[1].int_value == 36, "MATCH rows %s" % out.rows)
    check(not out.HasField("summary"), "a read answered with a summary")

    try:
        execute(Req(query="MATCH (p:Person)\nRETURN p.name AS name,,"), timeout=30)
        check(False, "a script that does not parse was answered")
    except grpc.RpcError as e:
        check(e.code() == grpc.StatusCode.INVALID_ARGUMENT, "parse error code %s" % e.code())
        check(re.match(r"^line 2, col \d+: .+", e.details()) is not None,
              "parse error text %r" % e.details())
    print("ok")


if __name__ == "__main__":
    client_exit.run(main)
