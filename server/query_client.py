"""A stock Python gRPC client of ExecuteCypher.

Usage: query_client.py HOST:PORT GENERATED_DIR < CASES

GENERATED_DIR holds the Python messages of kelvarin/v1/query.proto and what it imports (made by
protoc). CASES is a JSON list of calls, each {"query": text, "params": object or null, "send": how}; how is
"" to send the request as written, "bad_utf8" to send every "\u00a7" (the bytes C2 A7) as the bytes
FF FE instead, which no Python string can hold, or "nothing" to end the call's sending side
without any message. For each call one line is printed: "OK" when the answer
came and decoded, else the status code name, a space and the status message.
"""

import json
import sys

import client_exit
import grpc

sys.path.insert(0, sys.argv[2])
from kelvarin.v1 import query_pb2  # noqa: E402

MARKER = "\u00a7".encode()


def main():
    cases = json.load(sys.stdin)
    channel = grpc.insecure_channel(sys.argv[1])
    # The request goes out as bytes so that a case can carry what the message classes refuse to
    # write; the answer is decoded by the stock message class.
    path = "/kelvarin.v1.QueryService/ExecuteCypher"
    call = channel.unary_unary(path, request_serializer=lambda b: b,
                               response_deserializer=query_pb2.CypherResponse.FromString)
    # The same method, called as a client stream to be able to send no message at all.
    stream = channel.stream_unary(path, request_serializer=lambda b: b,
                                  response_deserializer=query_pb2.CypherResponse.FromString)
    for case in cases:
        req = query_pb2.CypherRequest(query=case["query"])
        if case.get("params") is not None:
            req.params.update(case["params"])
        data = req.SerializeToString()
        how = case.get("send", "")
        if how == "bad_utf8":
            data = data.replace(MARKER, b"\xff\xfe")
        try:
            if how == "nothing":
                stream(iter([]), timeout=30)
            else:
                call(data, timeout=30)
            print("OK")
        except grpc.RpcError as e:
            print(e.code().name, e.details().replace("\n", " "))
        sys.stdout.flush()


client_exit.run(main)
