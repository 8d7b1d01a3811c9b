#pragma once

// Error values, the process-wide table of error codes, and assertions.
//
// This header is included by nearly every other one, so it stays light: no trace,
// knob or platform headers here; the reporting work lives in Error.cpp.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// The fault-injection hook `should_inject_fault` lives with the fault-injection
// switches; the operations that consult it report their faults as Errors.
#include "flow/FaultInjection.h"

// Every error code of the system: X(name, code, description), in ascending order of
// code. The names are part of the system's interface (they are written into trace
// events and compared by callers), so they are kept exactly, odd spellings included.
#define FLOW_ERROR_CODES(X) \
    X(success, 0, "Success") \
    X(end_of_stream, 1, "End of stream") \
    X(operation_failed, 1000, "Operation failed") \
    X(wrong_shard_server, 1001, "Wrong shard server") \
    X(operation_obsolete, 1002, "Operation obsolete") \
    X(timed_out, 1004, "Timed out") \
    X(coordinated_state_conflict, 1005, "Coordinated state conflict") \
    X(all_alternatives_failed, 1006, "All alternatives failed") \
    X(transaction_too_old, 1007, "Transaction is too old to perform reads or be committed") \
    X(no_more_servers, 1008, "No more servers") \
    X(future_version, 1009, "Future version") \
    X(movekeys_conflict, 1010, "Movekeys conflict") \
    X(tlog_stopped, 1011, "TLog stopped") \
    X(server_request_queue_full, 1012, "Server request queue full") \
    X(not_committed, 1020, "Not committed") \
    X(commit_unknown_result, 1021, "Commit unknown result") \
    X(commit_unknown_result_fatal, 1022, "Commit unknown result fatal") \
    X(transaction_cancelled, 1025, "Transaction cancelled") \
    X(connection_failed, 1026, "Network connection failed") \
    X(coordinators_changed, 1027, "Coordinators changed") \
    X(new_coordinators_timed_out, 1028, "New coordinators timed out") \
    X(watch_cancelled, 1029, "Watch cancelled") \
    X(request_maybe_delivered, 1030, "Request maybe delivered") \
    X(transaction_timed_out, 1031, "Transaction timed out") \
    X(too_many_watches, 1032, "Too many watches") \
    X(locality_information_unavailable, 1033, "Locality information unavailable") \
    X(watches_disabled, 1034, "Watches disabled") \
    X(default_error_or, 1035, "Default error for an ErrorOr object") \
    X(accessed_unreadable, 1036, "Accessed unreadable") \
    X(process_behind, 1037, "Process behind") \
    X(database_locked, 1038, "Database locked") \
    X(cluster_version_changed, 1039, "Cluster version changed") \
    X(external_client_already_loaded, 1040, "External client already loaded") \
    X(lookup_failed, 1041, "DNS lookup failed") \
    X(commit_proxy_memory_limit_exceeded, 1042, "Commit proxy memory limit exceeded") \
    X(shutdown_in_progress, 1043, "Shutdown in progress") \
    X(serialization_failed, 1044, "Failed to deserialize an object") \
    X(connection_unreferenced, 1048, "Connection unreferenced") \
    X(connection_idle, 1049, "Connection idle") \
    X(disk_adapter_reset, 1050, "Disk adapter reset") \
    X(batch_transaction_throttled, 1051, "Batch transaction throttled") \
    X(dd_cancelled, 1052, "DD cancelled") \
    X(dd_not_found, 1053, "DD not found") \
    X(wrong_connection_file, 1054, "Wrong connection file") \
    X(version_already_compacted, 1055, "Version already compacted") \
    X(local_config_changed, 1056, "Local config changed") \
    X(unsupported_format_version, 1058, "Unsupported format version") \
    X(unknown_change_feed, 1059, "Unknown change feed") \
    X(change_feed_not_registered, 1060, "Change feed not registered") \
    X(change_feed_cancelled, 1062, "Change feed cancelled") \
    X(change_feed_popped, 1066, "Change feed popped") \
    X(page_header_wrong_page_id, 1068, "Page header wrong page ID") \
    X(page_header_checksum_failed, 1069, "Page header checksum failed") \
    X(page_header_version_not_supported, 1070, "Page header version not supported") \
    X(page_encoding_not_supported, 1071, "Page encoding not supported") \
    X(page_decoding_failed, 1072, "Page decoding failed") \
    X(unexpected_encoding_type, 1073, "Unexpected encoding type") \
    X(encryption_key_not_found, 1074, "Encryption key not found") \
    X(data_move_cancelled, 1075, "Data move cancelled") \
    X(data_move_dest_team_not_found, 1076, "Data move dest team not found") \
    X(grv_proxy_memory_limit_exceeded, 1078, "GRV proxy memory limit exceeded") \
    X(storage_too_many_feed_streams, 1080, "Storage too many feed streams") \
    X(storage_engine_not_initialized, 1081, "Storage engine not initialized") \
    X(unknown_storage_engine, 1082, "Unknown storage engine") \
    X(duplicate_snapshot_request, 1083, "Duplicate snapshot request") \
    X(dd_config_changed, 1084, "DD config changed") \
    X(consistency_check_urgent_task_failed, 1085, "Consistency check urgent task failed") \
    X(data_move_conflict, 1086, "Data move conflict") \
    X(consistency_check_urgent_duplicate_request, 1087, "Consistency check urgent duplicate request") \
    X(broken_promise, 1100, "Broken promise") \
    X(operation_cancelled, 1101, "Asynchronous operation cancelled") \
    X(future_released, 1102, "Future has been released") \
    X(connection_leaked, 1103, "Connection leaked") \
    X(never_reply, 1104, "Never reply") \
    X(retry, 1105, "Retry") \
    X(recruitment_failed, 1200, "Recruitment failed") \
    X(move_to_removed_server, 1201, "Move to removed server") \
    X(worker_removed, 1202, "Normal worker shut down") \
    X(cluster_recovery_failed, 1203, "Cluster recovery failed") \
    X(master_max_versions_in_flight, 1204, "Master max versions in flight") \
    X(tlog_failed, 1205, "TLog failed") \
    X(worker_recovery_failed, 1206, "Worker recovery failed") \
    X(please_reboot, 1207, "Please reboot") \
    X(please_reboot_delete, 1208, "Please reboot delete") \
    X(commit_proxy_failed, 1209, "Commit proxy failed") \
    X(resolver_failed, 1210, "Resolver failed") \
    X(server_overloaded, 1211, "Server overloaded") \
    X(backup_worker_failed, 1212, "Backup worker failed") \
    X(tag_throttled, 1213, "Tag throttled") \
    X(grv_proxy_failed, 1214, "GRV proxy failed") \
    X(dd_tracker_cancelled, 1215, "DD tracker cancelled") \
    X(failed_to_progress, 1216, "Failed to progress") \
    X(invalid_cluster_id, 1217, "Invalid cluster ID") \
    X(restart_cluster_controller, 1218, "Restart cluster controller") \
    X(please_reboot_kv_store, 1219, "Please reboot KV store") \
    X(incompatible_software_version, 1220, "Incompatible software version") \
    X(audit_storage_failed, 1221, "Audit storage failed") \
    X(audit_storage_exceeded_request_limit, 1222, "Audit storage exceeded request limit") \
    X(key_value_store_deadline_exceeded, 1224, "Key value store deadline exceeded") \
    X(audit_storage_error, 1226, "Audit storage error") \
    X(master_failed, 1227, "Master failed") \
    X(test_failed, 1228, "Test failed") \
    X(retry_clean_up_datamove_tombstone_added, 1229, "Retry clean up datamove tombstone added") \
    X(persist_new_audit_metadata_error, 1230, "Persist new audit metadata error") \
    X(cancel_audit_storage_failed, 1231, "Cancel audit storage failed") \
    X(audit_storage_cancelled, 1232, "Audit storage cancelled") \
    X(location_metadata_corruption, 1233, "Location metadata corruption") \
    X(audit_storage_task_outdated, 1234, "Audit storage task outdated") \
    X(transaction_throttled_hot_shard, 1235, "Transaction throttled hot shard") \
    X(storage_replica_comparison_error, 1236, "Storage replica comparison error") \
    X(unreachable_storage_replica, 1237, "Unreachable storage replica") \
    X(bulkload_task_failed, 1238, "Bulkload task failed") \
    X(bulkload_task_outdated, 1239, "Bulkload task outdated") \
    X(range_lock_failed, 1241, "Range lock failed") \
    X(transaction_rejected_range_locked, 1242, "Transaction rejected range locked") \
    X(bulkdump_task_failed, 1243, "Bulkdump task failed") \
    X(bulkdump_task_outdated, 1244, "Bulkdump task outdated") \
    X(bulkload_fileset_invalid_filepath, 1245, "Bulkload fileset invalid filepath") \
    X(bulkload_manifest_decode_error, 1246, "Bulkload manifest decode error") \
    X(range_lock_reject, 1247, "Range lock reject") \
    X(range_unlock_reject, 1248, "Range unlock reject") \
    X(bulkload_dataset_not_cover_required_range, 1249, "Bulkload dataset not cover required range") \
    X(bulkload_invalid_configuration, 1250, "Bulkload invalid configuration") \
    X(transaction_grv_queue_rejected, 1251, "Transaction GRV queue rejected") \
    X(finish_move_keys_too_many_retries, 1252, "Finish move keys too many retries") \
    X(start_move_keys_too_many_retries, 1253, "Start move keys too many retries") \
    X(cdc_proxy_failed, 1254, "CDC proxy failed") \
    X(cdc_tlog_peek_reply_too_large, 1255, "CDC TLog peek reply too large") \
    X(bulkload_range_under_backup, 1256, "Bulkload range under backup") \
    X(backup_range_under_bulkload, 1257, "Backup range under bulkload") \
    X(platform_error, 1500, "Platform error") \
    X(large_alloc_failed, 1501, "Large alloc failed") \
    X(performance_counter_error, 1502, "Performance counter error") \
    X(bad_allocator, 1503, "Bad allocator") \
    X(io_error, 1510, "Disk i/o operation failed") \
    X(file_not_found, 1511, "File not found") \
    X(bind_failed, 1512, "Unable to bind to network") \
    X(file_not_readable, 1513, "File not readable") \
    X(file_not_writable, 1514, "File could not be written") \
    X(no_cluster_file_found, 1515, "No cluster file found") \
    X(file_too_large, 1516, "File too large to be read") \
    X(non_sequential_op, 1517, "Non sequential op") \
    X(http_bad_response, 1518, "HTTP bad response") \
    X(http_not_accepted, 1519, "HTTP not accepted") \
    X(checksum_failed, 1520, "Checksum failed") \
    X(io_timeout, 1521, "A disk IO operation failed to complete in a timely manner") \
    X(file_corrupt, 1522, "File corrupt") \
    X(http_request_failed, 1523, "HTTP request failed") \
    X(http_auth_failed, 1524, "HTTP auth failed") \
    X(http_bad_request_id, 1525, "HTTP bad request ID") \
    X(rest_invalid_uri, 1526, "REST invalid URI") \
    X(rest_invalid_rest_client_knob, 1527, "REST invalid REST client knob") \
    X(rest_connectpool_key_not_found, 1528, "REST connectpool key not found") \
    X(lock_file_failure, 1529, "Lock file failure") \
    X(rest_unsupported_protocol, 1530, "REST unsupported protocol") \
    X(rest_malformed_response, 1531, "REST malformed response") \
    X(rest_max_base_cipher_len, 1532, "REST max base cipher len") \
    X(resource_not_found, 1533, "Resource not found") \
    X(http_precondition_failed, 1534, "HTTP precondition failed") \
    X(client_invalid_operation, 2000, "Client invalid operation") \
    X(commit_read_incomplete, 2002, "Commit read incomplete") \
    X(test_definition_invalid, 2003, "Test definition invalid") \
    X(key_outside_legal_range, 2004, "Key outside legal range") \
    X(inverted_range, 2005, "Inverted range") \
    X(invalid_option_value, 2006, "Option set with an invalid value") \
    X(invalid_option, 2007, "Invalid option") \
    X(network_not_setup, 2008, "Network not setup") \
    X(network_already_setup, 2009, "Network already setup") \
    X(read_version_already_set, 2010, "Read version already set") \
    X(version_invalid, 2011, "Version invalid") \
    X(range_limits_invalid, 2012, "Range limits invalid") \
    X(invalid_database_name, 2013, "Invalid database name") \
    X(attribute_not_found, 2014, "Attribute not found") \
    X(future_not_set, 2015, "Future not ready") \
    X(future_not_error, 2016, "Future not an error") \
    X(used_during_commit, 2017, "Used during commit") \
    X(invalid_mutation_type, 2018, "Invalid mutation type") \
    X(attribute_too_large, 2019, "Attribute too large for type int") \
    X(transaction_invalid_version, 2020, "Transaction invalid version") \
    X(no_commit_version, 2021, "No commit version") \
    X(environment_variable_network_option_failed, 2022, "Environment variable network option failed") \
    X(transaction_read_only, 2023, "Transaction read only") \
    X(invalid_cache_eviction_policy, 2024, "Invalid cache eviction policy") \
    X(network_cannot_be_restarted, 2025, "Network cannot be restarted") \
    X(blocked_from_network_thread, 2026, "Blocked from network thread") \
    X(mapper_bad_index, 2030, "Mapper bad index") \
    X(mapper_no_such_key, 2031, "Mapper no such key") \
    X(mapper_bad_range_decriptor, 2032, "Mapper bad range decriptor") \
    X(quick_get_key_values_has_more, 2033, "Quick get key values has more") \
    X(quick_get_value_miss, 2034, "Quick get value miss") \
    X(quick_get_key_values_miss, 2035, "Quick get key values miss") \
    X(get_mapped_key_values_has_more, 2038, "Get mapped key values has more") \
    X(get_mapped_range_reads_your_writes, 2039, "Get mapped range reads your writes") \
    X(checkpoint_not_found, 2040, "Checkpoint not found") \
    X(key_not_tuple, 2041, "Key not tuple") \
    X(value_not_tuple, 2042, "Value not tuple") \
    X(mapper_not_tuple, 2043, "Mapper not tuple") \
    X(invalid_checkpoint_format, 2044, "Invalid checkpoint format") \
    X(failed_to_create_checkpoint, 2046, "Failed to create checkpoint") \
    X(failed_to_restore_checkpoint, 2047, "Failed to restore checkpoint") \
    X(failed_to_create_checkpoint_shard_metadata, 2048, "Failed to create checkpoint shard metadata") \
    X(address_parse_error, 2049, "Address parse error") \
    X(incompatible_protocol_version, 2100, "Incompatible protocol version") \
    X(transaction_too_large, 2101, "Transaction too large") \
    X(key_too_large, 2102, "Key too large") \
    X(value_too_large, 2103, "Value too large") \
    X(connection_string_invalid, 2104, "Connection string invalid") \
    X(address_in_use, 2105, "Local address in use") \
    X(invalid_local_address, 2106, "Invalid local address") \
    X(tls_error, 2107, "TLS error") \
    X(unsupported_operation, 2108, "Operation is not supported") \
    X(too_many_tags, 2109, "Too many tags") \
    X(tag_too_long, 2110, "Tag too long") \
    X(too_many_tag_throttles, 2111, "Too many tag throttles") \
    X(special_keys_cross_module_read, 2112, "Special keys cross module read") \
    X(special_keys_no_module_found, 2113, "Special keys no module found") \
    X(special_keys_write_disabled, 2114, "Special keys write disabled") \
    X(special_keys_no_write_module_found, 2115, "Special keys no write module found") \
    X(special_keys_cross_module_clear, 2116, "Special keys cross module clear") \
    X(special_keys_api_failure, 2117, "Special keys API failure") \
    X(client_lib_invalid_metadata, 2118, "Client lib invalid metadata") \
    X(client_lib_already_exists, 2119, "Client lib already exists") \
    X(client_lib_not_found, 2120, "Client lib not found") \
    X(client_lib_not_available, 2121, "Client lib not available") \
    X(client_lib_invalid_binary, 2122, "Client lib invalid binary") \
    X(no_external_client_provided, 2123, "No external client provided") \
    X(all_external_clients_failed, 2124, "All external clients failed") \
    X(incompatible_client, 2125, "Incompatible client") \
    X(api_version_unset, 2200, "API version unset") \
    X(api_version_already_set, 2201, "API version already set") \
    X(api_version_invalid, 2202, "API version invalid") \
    X(api_version_not_supported, 2203, "API version not supported") \
    X(api_function_missing, 2204, "API function missing") \
    X(exact_mode_without_limits, 2210, "Exact mode without limits") \
    X(invalid_tuple_data_type, 2250, "Invalid tuple data type") \
    X(invalid_tuple_index, 2251, "Invalid tuple index") \
    X(key_not_in_subspace, 2252, "Key not in subspace") \
    X(manual_prefixes_not_enabled, 2253, "Manual prefixes not enabled") \
    X(prefix_in_partition, 2254, "Prefix in partition") \
    X(cannot_open_root_directory, 2255, "Cannot open root directory") \
    X(directory_already_exists, 2256, "Directory already exists") \
    X(directory_does_not_exist, 2257, "Directory does not exist") \
    X(parent_directory_does_not_exist, 2258, "Parent directory does not exist") \
    X(mismatched_layer, 2259, "Mismatched layer") \
    X(invalid_directory_layer_metadata, 2260, "Invalid directory layer metadata") \
    X(cannot_move_directory_between_partitions, 2261, "Cannot move directory between partitions") \
    X(cannot_use_partition_as_subspace, 2262, "Cannot use partition as subspace") \
    X(incompatible_directory_version, 2263, "Incompatible directory version") \
    X(directory_prefix_not_empty, 2264, "Directory prefix not empty") \
    X(directory_prefix_in_use, 2265, "Directory prefix in use") \
    X(invalid_destination_directory, 2266, "Invalid destination directory") \
    X(cannot_modify_root_directory, 2267, "Cannot modify root directory") \
    X(invalid_uuid_size, 2268, "Invalid UUID size") \
    X(invalid_versionstamp_size, 2269, "Invalid versionstamp size") \
    X(backup_error, 2300, "Backup error") \
    X(restore_error, 2301, "Restore error") \
    X(backup_duplicate, 2311, "Backup duplicate") \
    X(backup_unneeded, 2312, "Backup unneeded") \
    X(backup_bad_block_size, 2313, "Backup bad block size") \
    X(backup_invalid_url, 2314, "Backup invalid URL") \
    X(backup_invalid_info, 2315, "Backup invalid info") \
    X(backup_cannot_expire, 2316, "Backup cannot expire") \
    X(backup_auth_missing, 2317, "Backup auth missing") \
    X(backup_auth_unreadable, 2318, "Backup auth unreadable") \
    X(backup_does_not_exist, 2319, "Backup does not exist") \
    X(backup_not_filterable_with_key_ranges, 2320, "Backup not filterable with key ranges") \
    X(backup_not_overlapped_with_keys_filter, 2321, "Backup not overlapped with keys filter") \
    X(bucket_not_in_url, 2322, "Bucket not in URL") \
    X(restore_invalid_version, 2361, "Restore invalid version") \
    X(restore_corrupted_data, 2362, "Restore corrupted data") \
    X(restore_missing_data, 2363, "Restore missing data") \
    X(restore_duplicate_tag, 2364, "Restore duplicate tag") \
    X(restore_unknown_tag, 2365, "Restore unknown tag") \
    X(restore_unknown_file_type, 2366, "Restore unknown file type") \
    X(restore_unsupported_file_version, 2367, "Restore unsupported file version") \
    X(restore_bad_read, 2368, "Restore bad read") \
    X(restore_corrupted_data_padding, 2369, "Restore corrupted data padding") \
    X(restore_destination_not_empty, 2370, "Restore destination not empty") \
    X(restore_duplicate_uid, 2371, "Restore duplicate UID") \
    X(task_invalid_version, 2381, "Task invalid version") \
    X(task_interrupted, 2382, "Task interrupted") \
    X(invalid_encryption_key_file, 2383, "Invalid encryption key file") \
    X(blob_restore_missing_logs, 2384, "Blob restore missing logs") \
    X(blob_restore_corrupted_logs, 2385, "Blob restore corrupted logs") \
    X(blob_restore_invalid_manifest_url, 2386, "Blob restore invalid manifest URL") \
    X(blob_restore_corrupted_manifest, 2387, "Blob restore corrupted manifest") \
    X(blob_restore_missing_manifest, 2388, "Blob restore missing manifest") \
    X(blob_migrator_replaced, 2389, "Blob migrator replaced") \
    X(restore_bulkload_dataset_incomplete, 2390, "Restore bulkload dataset incomplete") \
    X(restore_bulkload_failed, 2391, "Restore bulkload failed") \
    X(backup_bulkdump_timeout, 2392, "Backup bulkdump timeout") \
    X(backup_bulkdump_failed, 2393, "Backup bulkdump failed") \
    X(key_not_found, 2400, "Key not found") \
    X(json_malformed, 2401, "JSON malformed") \
    X(json_eof_expected, 2402, "JSON eof expected") \
    X(snap_disable_tlog_pop_failed, 2500, "Snap disable TLog pop failed") \
    X(snap_storage_failed, 2501, "Snap storage failed") \
    X(snap_tlog_failed, 2502, "Snap TLog failed") \
    X(snap_coord_failed, 2503, "Snap coord failed") \
    X(snap_enable_tlog_pop_failed, 2504, "Snap enable TLog pop failed") \
    X(snap_path_not_whitelisted, 2505, "Snap path not whitelisted") \
    X(snap_not_fully_recovered_unsupported, 2506, "Snap not fully recovered unsupported") \
    X(snap_log_anti_quorum_unsupported, 2507, "Snap log anti quorum unsupported") \
    X(snap_with_recovery_unsupported, 2508, "Snap with recovery unsupported") \
    X(snap_invalid_uid_string, 2509, "Snap invalid UID string") \
    X(encrypt_ops_error, 2700, "Encrypt ops error") \
    X(encrypt_header_metadata_mismatch, 2701, "Encrypt header metadata mismatch") \
    X(encrypt_key_not_found, 2702, "Encrypt key not found") \
    X(encrypt_key_ttl_expired, 2703, "Encrypt key TTL expired") \
    X(encrypt_header_authtoken_mismatch, 2704, "Encrypt header authtoken mismatch") \
    X(encrypt_update_cipher, 2705, "Encrypt update cipher") \
    X(encrypt_invalid_id, 2706, "Encrypt invalid ID") \
    X(encrypt_keys_fetch_failed, 2707, "Encrypt keys fetch failed") \
    X(encrypt_invalid_kms_config, 2708, "Encrypt invalid KMS config") \
    X(encrypt_unsupported, 2709, "Encrypt unsupported") \
    X(encrypt_mode_mismatch, 2710, "Encrypt mode mismatch") \
    X(encrypt_key_check_value_mismatch, 2711, "Encrypt key check value mismatch") \
    X(encrypt_max_base_cipher_len, 2712, "Encrypt max base cipher len") \
    X(unknown_error, 4000, "An unknown error occurred") \
    X(internal_error, 4100, "An internal error occurred") \
    X(not_implemented, 4200, "Not implemented yet") \
    X(permission_denied, 6000, "Permission denied") \
    X(unauthorized_attempt, 6001, "Unauthorized attempt") \
    X(digital_signature_ops_error, 6002, "Digital signature operation error") \
    X(authorization_token_verify_failed, 6003, "Authorization token verify failed") \
    X(pkey_decode_error, 6004, "Failed to decode public/private key") \
    X(pkey_encode_error, 6005, "Failed to encode public/private key") \
    X(grpc_error, 7000, "GRPC error")

// One constant per row, `error_code_<name>`, all members of one unnamed enumeration
// (assertions print them widened to 64 bits).
enum {
#define FLOW_ERROR_CODE_ENUMERATOR(name, code, description) error_code_##name = code,
    FLOW_ERROR_CODES(FLOW_ERROR_CODE_ENUMERATOR)
#undef FLOW_ERROR_CODE_ENUMERATOR
    // Coroutine cancellation raises `operation_cancelled` under this older name.
    error_code_actor_cancelled = 1101,
};

// Code -> (name, description). The texts are static and never copied.
// Built once, on first use, through Error::errorCodeTable(); read-only afterwards,
// so any thread may read it without locks.
class ErrorCodeTable : public std::map<int, std::pair<const char*, const char*>> {
public:
    // Adds every row of FLOW_ERROR_CODES in ascending order of code.
    ErrorCodeTable();
    // Enters `code` when absent, then sets (replaces) both texts of its row.
    void addCode(int code, const char* name, const char* description);
};

// A failure: a 16-bit code plus 16-bit flags (bit 0 marks an injected fault).
// A plain value, thrown by value; not derived from std::exception. Any thread.
class Error {
public:
    static constexpr uint16_t invalidCode = 0xFFFF;

    // The invalid error: code 0xFFFF, flags 0. No side effects.
    constexpr Error() noexcept : errorCode(invalidCode), flags(0) {}

    // Keeps the low 16 bits of `code`. When the full argument lies in 3000..5999 the
    // failure is traced at once as a SevError "SystemError" event, and with
    // g_crashOnError set the process aborts after flushing the trace file.
    explicit Error(int code) : errorCode(static_cast<uint16_t>(code)), flags(0) {
        if (code >= 3000 && code <= 5999)
            traceConstruction();
    }

    // For codes that come from outside the process: 0..30000 are kept as they are,
    // anything else becomes `unknown_error` after a SevWarn "ConvertedUnvalidatedErrorCode"
    // event. Never logs "SystemError".
    static Error fromUnvalidatedCode(int code);
    // An error named by stored data (a decoded flat buffer): the code is kept
    // as it is and nothing is traced, since the failure did not happen here.
    static constexpr Error fromStoredCode(uint16_t code) noexcept {
        Error e;
        e.errorCode = code;
        return e;
    }

    // 0..65535; the invalid error reads 65535. Users that store negative marker codes
    // read them back with a signed 16-bit conversion.
    int code() const noexcept { return errorCode; }
    bool isValid() const noexcept { return errorCode != invalidCode; }
    bool isInjectedFault() const noexcept { return (flags & injectedFaultFlag) != 0; }
    Error asInjectedFault() const noexcept {
        Error e = *this;
        e.flags |= injectedFaultFlag;
        return e;
    }
    // The codes that the trace layer marks as disk issues.
    bool isDiskError() const noexcept;

    // The row's name and description; "UNKNOWN_ERROR" for a code without a row.
    // The texts live for the whole process. May build the table (and then may throw
    // std::bad_alloc, leaving it unbuilt).
    const char* name() const;
    const char* what() const;

    // The process's one table, built on first use under the thread-safe guard of
    // function-local statics.
    static ErrorCodeTable& errorCodeTable();
    // Builds the table if it does not exist yet.
    static void init();

private:
    static constexpr uint16_t injectedFaultFlag = 1;

    // The out-of-line half of the constructor's side effects.
    void traceConstruction() const;

    uint16_t errorCode;
    uint16_t flags;
};

inline bool Error::isDiskError() const noexcept {
    return errorCode == error_code_io_error || errorCode == error_code_io_timeout;
}

// The error a trace-event field reader throws when the event has no such field.
// Caught by handlers for Error too. Code 2014, no construction side effects.
class AttributeNotFoundError : public Error {
public:
    explicit AttributeNotFoundError(const std::string& attribute)
      : Error(error_code_attribute_not_found), missingAttribute(attribute) {}
    const std::string& getMissingAttribute() const noexcept { return missingAttribute; }

private:
    std::string missingAttribute;
};

// Factories: each returns Error(<its code>), with the constructor's side effects.
inline Error operation_failed() { return Error(error_code_operation_failed); }
inline Error connection_failed() { return Error(error_code_connection_failed); }
inline Error serialization_failed() { return Error(error_code_serialization_failed); }
inline Error actor_cancelled() { return Error(error_code_actor_cancelled); }
inline Error platform_error() { return Error(error_code_platform_error); }
inline Error io_error() { return Error(error_code_io_error); }
inline Error file_not_found() { return Error(error_code_file_not_found); }
inline Error file_too_large() { return Error(error_code_file_too_large); }
inline Error invalid_option_value() { return Error(error_code_invalid_option_value); }
inline Error attribute_not_found() { return Error(error_code_attribute_not_found); }
inline Error future_not_error() { return Error(error_code_future_not_error); }
inline Error attribute_too_large() { return Error(error_code_attribute_too_large); }
inline Error connection_string_invalid() { return Error(error_code_connection_string_invalid); }
inline Error tls_error() { return Error(error_code_tls_error); }
inline Error unsupported_operation() { return Error(error_code_unsupported_operation); }
inline Error not_implemented() { return Error(error_code_not_implemented); }
inline Error lookup_failed() { return Error(error_code_lookup_failed); }

// Maps the calling thread's current errno: EIO and EROFS give io_error, anything else
// platform_error. Reads errno only, so call it before anything can change errno.
Error systemErrorCodeToError();

// fflush of every open C output stream.
void flushOutputStreams();

// When true, constructing an error in 3000..5999 aborts the process (after tracing it
// and flushing the trace file). False at start; nothing in the system sets it.
extern bool g_crashOnError;


// Codes after which a transaction may be retried. Filled at static initialisation.
extern std::set<int> transactionRetryableErrors;

// ---------------------------------------------------------------------------------
// Assertions
//
// A failed assertion is a bug in this system, not a condition callers handle: the
// report prints to standard error, logs a SevError "InternalError" event (error kind
// BugDetected, with a backtrace), flushes the trace file and returns `internal_error`
// (4100) for the site to throw. Constructing that error logs "SystemError". With
// g_crashOnError set the reports abort instead of returning. Any thread.
//
// ASSERT and the comparison forms can be silenced by the knob DISABLE_ASSERTS (one
// line number in every file, or -1 for all); ASSERT_ALWAYS and UNREACHABLE() cannot.
// Silenced, a failed check does nothing and execution continues past it.
// ---------------------------------------------------------------------------------

// The report without text: "Internal Error @ <file> <line>:".
Error internal_error_impl(const char* file, int line);
// The report of a failed condition or a fixed message: "Assertion <text> failed @ ...".
Error internal_error_impl(const char* text, const char* file, int line);
// The report of a failed comparison; the values come already formatted.
Error internal_error_impl(const char* lhsText,
                          const std::string& lhsValue,
                          const char* op,
                          const char* rhsText,
                          const std::string& rhsValue,
                          const char* file,
                          int line);

// True when FLOW_KNOBS exists and DISABLE_ASSERTS is -1 or `line`.
bool isAssertDisabled(int line);

// A hook kept for callers that check thread affinity; does nothing, returns null.
void* checkThread(void*);

namespace detail {

// Operand texts of the comparison forms.
std::string assertValueText(bool value);
std::string assertValueText(int value);
std::string assertValueText(unsigned int value);
std::string assertValueText(long value);
std::string assertValueText(unsigned long value);
std::string assertValueText(long long value);
std::string assertValueText(unsigned long long value);
std::string assertValueText(double value);
std::string assertValueText(long double value);
std::string assertValueText(const void* value);
// Byte strings, escaped as trace fields escape them: '\' doubled, bytes outside
// ' '..'~' as \xNN.
std::string assertBytesText(const uint8_t* bytes, size_t length);

template <class T>
concept AssertByteString = requires(const T& t) {
    { t.begin() } -> std::convertible_to<const uint8_t*>;
    { t.size() } -> std::convertible_to<size_t>;
};

template <class T>
std::string assertValue(const T& value) {
    if constexpr (std::is_enum_v<T>)
        return assertValueText(static_cast<long long>(value));
    else if constexpr (std::is_same_v<T, unsigned char> || std::is_same_v<T, signed char> ||
                       std::is_same_v<T, char> || std::is_same_v<T, short> ||
                       std::is_same_v<T, unsigned short>)
        return assertValueText(static_cast<int>(value));
    else if constexpr (std::is_same_v<T, float>)
        return assertValueText(static_cast<double>(value));
    else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>)
        return assertValueText(static_cast<const void*>(value));
    else if constexpr (AssertByteString<T>)
        return assertBytesText(value.begin(), static_cast<size_t>(value.size()));
    else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        std::string_view text = value;
        return assertBytesText(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    else
        return assertValueText(value); // other types: found by argument-dependent lookup
}

} // namespace detail

// The comparisons behind ASSERT_EQ and friends use the built-in operators with the
// usual arithmetic conversions, on purpose: ASSERT_LE(-1, 5ul) fails because -1
// becomes the largest unsigned long.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wenum-compare"
template <class T, class U>
bool assert_check_eq(const T& lhs, const U& rhs) {
    return lhs == rhs;
}
template <class T, class U>
bool assert_check_ne(const T& lhs, const U& rhs) {
    return lhs != rhs;
}
template <class T, class U>
bool assert_check_lt(const T& lhs, const U& rhs) {
    return lhs < rhs;
}
template <class T, class U>
bool assert_check_le(const T& lhs, const U& rhs) {
    return lhs <= rhs;
}
template <class T, class U>
bool assert_check_gt(const T& lhs, const U& rhs) {
    return lhs > rhs;
}
#pragma GCC diagnostic pop

// The body of the comparison forms: returns when `check` holds or the line is
// silenced, otherwise formats both values and throws the comparison report's error.
template <class T, class U>
void assert_impl(const char* lhsText,
                 const T& lhs,
                 const char* op,
                 const char* rhsText,
                 const U& rhs,
                 bool (*check)(const T&, const U&),
                 const char* file,
                 int line) {
    if (check(lhs, rhs))
        return;
    if (isAssertDisabled(line))
        return;
    std::string lhsValue = detail::assertValue(lhs);
    std::string rhsValue = detail::assertValue(rhs);
    throw internal_error_impl(lhsText, lhsValue, op, rhsText, rhsValue, file, line);
}

// GoogleTest has comparison macros of the same names. Ours win in every translation
// unit, whichever header comes first: tests compare with EXPECT_* or GTEST_ASSERT_*.
#ifndef GTEST_DONT_DEFINE_ASSERT_EQ
#define GTEST_DONT_DEFINE_ASSERT_EQ 1
#endif
#ifndef GTEST_DONT_DEFINE_ASSERT_NE
#define GTEST_DONT_DEFINE_ASSERT_NE 1
#endif
#ifndef GTEST_DONT_DEFINE_ASSERT_LT
#define GTEST_DONT_DEFINE_ASSERT_LT 1
#endif
#ifndef GTEST_DONT_DEFINE_ASSERT_LE
#define GTEST_DONT_DEFINE_ASSERT_LE 1
#endif
#ifndef GTEST_DONT_DEFINE_ASSERT_GT
#define GTEST_DONT_DEFINE_ASSERT_GT 1
#endif
#undef ASSERT_EQ
#undef ASSERT_NE
#undef ASSERT_LT
#undef ASSERT_LE
#undef ASSERT_GT

#define ASSERT(condition)                                                                                              \
    do {                                                                                                               \
        if (!(condition) && !isAssertDisabled(__LINE__))                                                              \
            throw internal_error_impl(#condition, __FILE__, __LINE__);                                                 \
    } while (false)

#define ASSERT_ALWAYS(condition)                                                                                       \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            throw internal_error_impl(#condition, __FILE__, __LINE__);                                                 \
    } while (false)

#define ASSERT_EQ(lhs, rhs) assert_impl(#lhs, (lhs), "==", #rhs, (rhs), &assert_check_eq, __FILE__, __LINE__)
#define ASSERT_NE(lhs, rhs) assert_impl(#lhs, (lhs), "!=", #rhs, (rhs), &assert_check_ne, __FILE__, __LINE__)
#define ASSERT_LT(lhs, rhs) assert_impl(#lhs, (lhs), "<", #rhs, (rhs), &assert_check_lt, __FILE__, __LINE__)
#define ASSERT_LE(lhs, rhs) assert_impl(#lhs, (lhs), "<=", #rhs, (rhs), &assert_check_le, __FILE__, __LINE__)
#define ASSERT_GT(lhs, rhs) assert_impl(#lhs, (lhs), ">", #rhs, (rhs), &assert_check_gt, __FILE__, __LINE__)

// Marks a place control must never reach; never silenced.
#define UNREACHABLE() throw internal_error_impl("unreachable", __FILE__, __LINE__)
