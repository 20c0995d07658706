#!/usr/bin/env python3
"""Checks the proxy's manager-service codec against Apache Thrift.

Generates Python bindings from the service IDL with the thrift compiler, then, for every case
below and for the Binary and the Compact protocol:
  * reads `<case>.<protocol>.cpp.bin` (written by the C++ test), decodes it with Apache Thrift and
    compares the value with the expected one, and, where the encoding is deterministic, compares
    the bytes with Apache Thrift's own encoding;
  * writes Apache Thrift's encoding to `<case>.<protocol>.py.bin` for the C++ test to decode.

The cases must match the table in tests/unit/manager_codec_test.cpp.

Usage: crosscheck.py IDL_FILE WORK_DIR
"""

import os
import subprocess
import sys


def main():
    idl, work = sys.argv[1], sys.argv[2]
    gen = os.path.join(work, "gen")
    os.makedirs(gen, exist_ok=True)
    subprocess.run(["thrift", "--gen", "py", "-out", gen, idl], check=True)
    sys.path.insert(0, gen)

    from thrift.protocol import TBinaryProtocol, TCompactProtocol
    from thrift.protocol.TProtocol import TType  # noqa: F401
    from thrift.Thrift import TApplicationException, TMessageType
    from thrift.transport import TTransport
    from manager_service import ManagerService
    from manager_service.ttypes import (
        BaseResp, CommandResultPayload, ExecuteCommandRequest, ExecuteCommandResponse,
        ModuleInvokeRequest, ModuleInvokeResponse, MountChangedRequest, MountChangedResponse,
        RequestBase, RequestTraffic)

    protocols = {
        "binary": TBinaryProtocol.TBinaryProtocol,
        "compact": TCompactProtocol.TCompactProtocol,
    }

    long_text = "配置-" * 100
    # name -> (kind, value, message name, sequence id, bytes comparable)
    cases = {
        "call_execute_command": (
            "call", ManagerService.ExecuteCommand_args(req=ExecuteCommandRequest(
                session_id="instance-key", command="zelko.common.getDynamicConfig")),
            "ExecuteCommand", 0, True),
        "reply_full": (
            "reply", ManagerService.ExecuteCommand_result(success=ExecuteCommandResponse(
                base_resp=BaseResp(status_message="ok", status_code=5, extra={"k": "v"}),
                command_result=CommandResultPayload(output='{"hostDCDN":true}', detail="d"))),
            "ExecuteCommand", 3, True),
        "reply_minimal": (
            "reply", ManagerService.ExecuteCommand_result(success=ExecuteCommandResponse(
                base_resp=BaseResp())),
            "ExecuteCommand", 0, True),
        "reply_long_output": (
            "reply", ManagerService.ExecuteCommand_result(success=ExecuteCommandResponse(
                base_resp=BaseResp(status_code=-7),
                command_result=CommandResultPayload(output=long_text))),
            "ExecuteCommand", 123456, True),
        "reply_mount_changed": (
            "reply", ManagerService.MountChanged_result(success=MountChangedResponse(
                base_resp=BaseResp(), data="x")),
            "MountChanged", 2147483647, True),
        "reply_module_invoke": (
            "reply", ManagerService.ModuleInvoke_result(success=ModuleInvokeResponse(
                base_resp=BaseResp(status_message="m", status_code=-1))),
            "ModuleInvoke", 77, True),
        "exception": (
            "exception", TApplicationException(message="boom", type=6),
            "ExecuteCommand", 9, True),
        "struct_execute_request": (
            "struct", ExecuteCommandRequest(
                session_id="s", command="c", args=["a%d" % i for i in range(15)], int_arg=-5,
                extra={"e": "f"}),
            None, 0, True),
        "struct_execute_request_empty_args": (
            "struct", ExecuteCommandRequest(session_id="", command="c", args=[]),
            None, 0, True),
        "struct_mount_changed_request": (
            "struct", MountChangedRequest(
                name="n", params={"a": "b"},
                base=RequestBase(text1="1", text3="3", traffic=RequestTraffic(flag=True, text="t"),
                                 extra={"x": "y"})),
            None, 0, True),
        "struct_traffic_false": ("struct", RequestTraffic(flag=False), None, 0, True),
        "struct_module_invoke_request": (
            "struct", ModuleInvokeRequest(name="mod", params={}), None, 0, True),
        # Several map entries: the order on the wire is not fixed, so only values are compared.
        "struct_base_resp_big_map": (
            "struct", BaseResp(status_message="s", status_code=1,
                               extra={"a": "1", "b": "2", "c": "3"}),
            None, 0, False),
    }

    def encode(proto_cls, kind, value, name, seq):
        buf = TTransport.TMemoryBuffer()
        proto = proto_cls(buf)
        if kind != "struct":
            mtype = {"call": TMessageType.CALL, "reply": TMessageType.REPLY,
                     "exception": TMessageType.EXCEPTION}[kind]
            proto.writeMessageBegin(name, mtype, seq)
        value.write(proto)
        if kind != "struct":
            proto.writeMessageEnd()
        return buf.getvalue()

    def decode(proto_cls, kind, value, data):
        proto = proto_cls(TTransport.TMemoryBuffer(data))
        header = None
        if kind != "struct":
            header = proto.readMessageBegin()
        out = type(value)()
        out.read(proto)
        return header, out

    failures = []
    for name, (kind, value, method, seq, comparable) in cases.items():
        for pname, proto_cls in protocols.items():
            ours = encode(proto_cls, kind, value, method, seq)
            with open(os.path.join(work, "%s.%s.py.bin" % (name, pname)), "wb") as f:
                f.write(ours)
            path = os.path.join(work, "%s.%s.cpp.bin" % (name, pname))
            with open(path, "rb") as f:
                theirs = f.read()
            where = "%s (%s)" % (name, pname)
            try:
                header, got = decode(proto_cls, kind, value, theirs)
            except Exception as e:  # a decode failure is a finding, not a crash
                failures.append("%s: Apache Thrift cannot decode the C++ bytes: %r" % (where, e))
                continue
            if kind != "struct":
                mtype = {"call": TMessageType.CALL, "reply": TMessageType.REPLY,
                         "exception": TMessageType.EXCEPTION}[kind]
                if header != (method, mtype, seq):
                    failures.append("%s: header %r, expected %r" % (where, header, (method, mtype, seq)))
            if kind == "exception":
                same = (got.message, got.type) == (value.message, value.type)
            else:
                same = got == value
            if not same:
                failures.append("%s: decoded %r, expected %r" % (where, got, value))
            if comparable and ours != theirs:
                failures.append("%s: bytes differ\n  C++:    %s\n  Thrift: %s" % (where, theirs.hex(), ours.hex()))

    for f in failures:
        print(f)
    print("%d cases, %d failures" % (len(cases), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
