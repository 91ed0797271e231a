// The steps the DNS API clients name in their failure messages
// ("<service> <step>失败：…").
#pragma once

namespace kelpo::dnsprovider::steps {

inline constexpr char kZone[] = "查询 DNS 区域";
inline constexpr char kHostedZone[] = "查询托管区域";
inline constexpr char kCreate[] = "创建 TXT 记录";
inline constexpr char kList[] = "查询 TXT 记录";
inline constexpr char kUpdate[] = "更新 TXT 记录";
inline constexpr char kDelete[] = "删除 TXT 记录";
inline constexpr char kWait[] = "等待记录变更生效";
inline constexpr char kToken[] = "获取访问令牌";

}  // namespace kelpo::dnsprovider::steps
