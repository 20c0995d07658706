// The manager's RPC service as the proxy sees it. Used by the codec tests to check the hand-written
// bindings against Apache Thrift's own code generator and protocols.

namespace py manager_service

struct ExecuteCommandRequest {
    1: string session_id,
    2: string command,
    3: optional list<string> args,
    4: optional i64 int_arg,
    10: optional map<string, string> extra,
}

struct BaseResp {
    1: optional string status_message = "",
    2: optional i32 status_code = 0,
    3: optional map<string, string> extra,
}

struct CommandResultPayload {
    1: optional string output,
    2: optional string detail,
}

struct ExecuteCommandResponse {
    1: required BaseResp base_resp,
    2: optional CommandResultPayload command_result,
}

struct RequestTraffic {
    1: optional bool flag,
    2: optional string text,
}

struct RequestBase {
    1: optional string text1,
    2: optional string text2,
    3: optional string text3,
    4: optional string text4,
    5: optional RequestTraffic traffic,
    6: optional map<string, string> extra,
}

struct MountChangedRequest {
    1: string name,
    2: optional map<string, string> params,
    255: optional RequestBase base,
}

struct MountChangedResponse {
    1: required BaseResp base_resp,
    2: optional string data,
}

struct ModuleInvokeRequest {
    1: string name,
    2: optional map<string, string> params,
}

struct ModuleInvokeResponse {
    1: required BaseResp base_resp,
    2: optional string data,
}

service ManagerService {
    ExecuteCommandResponse ExecuteCommand(1: ExecuteCommandRequest req),
    MountChangedResponse MountChanged(1: MountChangedRequest req),
    ModuleInvokeResponse ModuleInvoke(1: ModuleInvokeRequest req),
}
