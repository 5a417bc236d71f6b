// Checks the compiled contract against what the peer relies on: names,
// numbers and types of every field, the service's method, and the descriptor
// file names.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/kestrune/kestrune.grpc.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// One row of an expected field table: the name, number and wire type a field must have.
// ExpectFields takes the rows in the order in which the message declares its fields.
struct FieldSpec {
  const char* name;
  int number;
  FieldDescriptor::Type type;
};

constexpr auto kBytes = FieldDescriptor::TYPE_BYTES;

// Compares `message` with `fields` position by position, so a field that is added, removed, moved
// or renumbered fails here until the table is changed with it. Row 0 is checked against the first
// declared field, whatever its number.
void ExpectFields(const Descriptor* message, const std::vector<FieldSpec>& fields) {
  // The count must match before the loop, which indexes `fields` by the message's own field count.
  // A fatal failure returns from this helper only; the calling test carries on with its next
  // statement.
  ASSERT_EQ(message->field_count(), static_cast<int>(fields.size())) << message->full_name();
  for (int i = 0; i < message->field_count(); ++i) {
    const FieldDescriptor* field = message->field(i);
    const FieldSpec& want = fields[static_cast<size_t>(i)];
    EXPECT_EQ(field->name(), want.name) << "declaration " << i;
    EXPECT_EQ(field->number(), want.number) << want.name;
    EXPECT_EQ(field->type(), want.type) << want.name;
    EXPECT_FALSE(field->is_repeated()) << want.name;
    // A singular proto3 scalar without `optional` has no presence: a receiver cannot tell an unset
    // field from one set to its default, such as an empty bytes field or false.
    EXPECT_FALSE(field->has_presence()) << want.name;
  }
}

// Pins the file's identity: its path, package and syntax, that it imports nothing, and its two
// messages in declaration order.
TEST(KestruneProto, FileDescriptor) {
  const FileDescriptor* file = kestrune::MasterPKITask::descriptor()->file();
  EXPECT_EQ(file->name(), "pkg/kestrune/kestrune.proto");
  EXPECT_EQ(file->package(), "kestrune");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  // Fatal, because the next lines index messages 0 and 1.
  ASSERT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->full_name(), "kestrune.MasterPKITask");
  EXPECT_EQ(file->message_type(1)->full_name(), "kestrune.MasterPKIResponse");
  EXPECT_EQ(file->enum_type_count(), 0);
  // Looks the file up by its registered path and compares addresses: a descriptor pool holds one
  // descriptor per file name, so equal pointers mean the same registered file.
  EXPECT_EQ(file, google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
                      "pkg/kestrune/kestrune.proto"));
}

TEST(KestruneProto, MasterPKITaskFields) {
  ExpectFields(kestrune::MasterPKITask::descriptor(),
               {{"task_id", 1, FieldDescriptor::TYPE_STRING},
                {"new_pki_tree", 2, FieldDescriptor::TYPE_BOOL},
                {"api_server_cert", 3, kBytes},
                {"api_server_key", 4, kBytes},
                {"controller_manager_cert", 5, kBytes},
                {"controller_manager_key", 6, kBytes},
                {"scheduler_cert", 7, kBytes},
                {"scheduler_key", 8, kBytes},
                {"proxy_cert", 9, kBytes},
                {"proxy_key", 10, kBytes},
                {"admin_cert", 11, kBytes},
                {"admin_key", 12, kBytes},
                {"kubelet_client_cert", 13, kBytes},
                {"kubelet_client_key", 14, kBytes},
                {"front_proxy_client_cert", 15, kBytes},
                {"front_proxy_client_key", 16, kBytes},
                {"etcd_peer_cert", 17, kBytes},
                {"etcd_peer_key", 18, kBytes},
                {"etcd_server_cert", 19, kBytes},
                {"etcd_server_key", 20, kBytes},
                {"etcd_healthcheck_cert", 21, kBytes},
                {"etcd_healthcheck_key", 22, kBytes},
                {"etcd_api_client_cert", 23, kBytes},
                {"etcd_api_client_key", 24, kBytes},
                {"service_account_private_key", 25, kBytes},
                {"root_ca_cert", 26, kBytes},
                {"root_ca_key", 27, kBytes},
                {"etcd_ca_cert", 28, kBytes},
                {"etcd_ca_key", 29, kBytes},
                {"front_proxy_ca_cert", 30, kBytes},
                {"front_proxy_ca_key", 31, kBytes},
                {"cilium_ca_cert", 32, kBytes},
                {"cilium_ca_key", 33, kBytes},
                {"cilium_hubble_base_cert", 34, kBytes},
                {"cilium_hubble_base_key", 35, kBytes},
                {"cilium_hubble_relay_cert", 36, kBytes},
                {"cilium_hubble_relay_key", 37, kBytes},
                {"mtls_cluster_ca_cert", 38, kBytes},
                {"mtls_cluster_ca_key", 39, kBytes},
                {"mtls_server_masters_cert", 40, kBytes},
                {"mtls_server_masters_key", 41, kBytes},
                {"mtls_client_masters_cert", 42, kBytes},
                {"mtls_client_masters_key", 43, kBytes},
                {"mtls_api_hosts_ca_cert", 44, kBytes}});
  // The JSON name is derived from the field name by dropping underscores and capitalising the
  // letter after each: new_pki_tree becomes newPkiTree.
  EXPECT_EQ(kestrune::MasterPKITask::descriptor()->FindFieldByName("new_pki_tree")->json_name(),
            "newPkiTree");
}

TEST(KestruneProto, MasterPKIResponseFields) {
  ExpectFields(kestrune::MasterPKIResponse::descriptor(),
               {{"task_id", 1, FieldDescriptor::TYPE_STRING},
                {"code", 2, FieldDescriptor::TYPE_UINT32},
                {"message", 3, FieldDescriptor::TYPE_STRING}});
}

// gRPC addresses a call by the path "/service/method", here "/kestrune.Kestrune/MasterPKICall", so
// renaming the package, the service or the method would break existing peers.
TEST(KestruneProto, Service) {
  const FileDescriptor* file = kestrune::MasterPKITask::descriptor()->file();
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), "kestrune.Kestrune");
  ASSERT_EQ(service->method_count(), 1);
  const auto* method = service->method(0);
  EXPECT_EQ(method->name(), "MasterPKICall");
  // Descriptors are unique within their pool, so comparing pointers is enough to identify the
  // message types.
  EXPECT_EQ(method->input_type(), kestrune::MasterPKITask::descriptor());
  EXPECT_EQ(method->output_type(), kestrune::MasterPKIResponse::descriptor());
  EXPECT_FALSE(method->client_streaming());
  EXPECT_FALSE(method->server_streaming());
  EXPECT_EQ(std::string(kestrune::Kestrune::service_full_name()), "kestrune.Kestrune");
}

// Pins exact bytes. A tag is the field number times 8 plus the wire type: field 3 with
// length-delimited type 2 gives 26, or 0x1a. `code` is left at 0 in the first message, and proto3
// omits a field without presence that holds its default.
TEST(KestruneProto, ResponseWireForm) {
  kestrune::MasterPKIResponse written;
  written.set_message("PKI tree is successfully written");
  // Only field 3 is on the wire: tag 0x1a, length, text.
  EXPECT_EQ(written.SerializeAsString(),
            std::string("\x1a\x20") + "PKI tree is successfully written");

  kestrune::MasterPKIResponse cancelled;
  cancelled.set_code(1);
  cancelled.set_message("client cancelled request");
  // Fields are written in number order: tag 0x10 (field 2, varint) with value 1, then tag 0x1a
  // with length 0x18, the 24 characters of the text. The literal is split before "client" because
  // a hex escape takes every hex digit that follows, and the "c" would be read as part of \x18.
  EXPECT_EQ(cancelled.SerializeAsString(),
            std::string("\x10\x01\x1a\x18") + "client cancelled request");
}

// A message from a peer with a newer contract must still parse. The tag of field 99 is 99 * 8 + 0
// = 792, which as a varint takes the two bytes 0x98 0x06.
TEST(KestruneProto, UnknownFieldsAreSkipped) {
  kestrune::MasterPKITask task;
  // Field 99 (varint 7), then task_id "t".
  ASSERT_TRUE(task.ParseFromString(std::string("\x98\x06\x07\x0a\x01t", 6)));
  EXPECT_EQ(task.task_id(), "t");
}

// Checks the health service by method name rather than by count or position, so further methods
// would not fail it.
TEST(HealthProto, StandardDefinition) {
  const FileDescriptor* file = grpc::health::v1::HealthCheckRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "grpc/health/v1/health.proto");
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), "grpc.health.v1.Health");
  // These lookups return null for a missing method, so the assertions stop the test before the
  // results are dereferenced below.
  ASSERT_NE(service->FindMethodByName("Check"), nullptr);
  ASSERT_NE(service->FindMethodByName("List"), nullptr);
  ASSERT_NE(service->FindMethodByName("Watch"), nullptr);
  EXPECT_TRUE(service->FindMethodByName("Watch")->server_streaming());
  EXPECT_EQ(service->FindMethodByName("List")->input_type()->full_name(),
            "grpc.health.v1.HealthListRequest");
  EXPECT_EQ(service->FindMethodByName("List")->output_type()->full_name(),
            "grpc.health.v1.HealthListResponse");
  EXPECT_EQ(grpc::health::v1::HealthCheckResponse::SERVING, 1);
}

}  // namespace
