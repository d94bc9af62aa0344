#!/usr/bin/python3
"""A stock Python gRPC client that sends a node a list of ExecuteCypher calls, one after another.

Usage: node_calls.py HOST:PORT GENERATED_DIR < CALLS

GENERATED_DIR holds the Python messages of kelvarin/v1/query.proto and what it imports (made by
protoc). CALLS is a JSON list of calls, each {"query": text, "params": object (optional),
"request_id": text (optional)}. For each call one line is printed: "OK", a space and a JSON object
{"rows": [[value, ...], ...], "summary": object or null} (values and summary in protobuf's JSON
form) when the answer came, else the status code name, a space and the status message.
"""

import json
import os
import sys

import grpc
from google.protobuf import json_format

sys.path.insert(0, sys.argv[2])
from kelvarin.v1 import query_pb2  # noqa: E402


def main():
    calls = json.load(sys.stdin)
    channel = grpc.insecure_channel(sys.argv[1])
    grpc.channel_ready_future(channel).result(timeout=30)
    call = channel.unary_unary("/kelvarin.v1.QueryService/ExecuteCypher",
                               request_serializer=query_pb2.CypherRequest.SerializeToString,
                               response_deserializer=query_pb2.CypherResponse.FromString)
    for c in calls:
        req = query_pb2.CypherRequest(query=c["query"],
                                      request_id=c.get("request_id", "").encode())
        if c.get("params") is not None:
            req.params.update(c["params"])
        try:
            resp = call(req, timeout=60)
            rows = [[json_format.MessageToDict(v) for v in row.values] for row in resp.rows]
            summary = json_format.MessageToDict(resp.summary) if resp.HasField("summary") else None
            print("OK " + json.dumps({"rows": rows, "summary": summary}, sort_keys=True))
        except grpc.RpcError as e:
            print(e.code().name + " " + (e.details() or "").replace("\n", " "))
        sys.stdout.flush()


# The helper that ends a Python gRPC client once its verdict is out lives beside the server's clients.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
import client_exit  # noqa: E402

client_exit.run(main)
