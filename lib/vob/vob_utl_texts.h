// The repository metadata vocabulary as lists of (code, text), one per
// family, in code order. lib/vob/vob_utl.cpp builds the catalogue
// _utl_vob_msg_table and the converters from them.
#pragma once

// Meta-types: code, text, object-selector kind.
#define UTL_MTYPES(X) \
    X(0, "**null meta type**", 0) \
    X(1, "versioned object base", 4) \
    X(2, "directory element", 26) \
    X(3, "directory version", 28) \
    X(4, "tree element", 0) \
    X(5, "file element", 27) \
    X(6, "derived object version", 30) \
    X(7, "symbolic link", 33) \
    X(8, "version", 29) \
    X(9, "derived object", 31) \
    X(10, "hyperlink", 5) \
    X(11, "branch", 32) \
    X(12, "pool", 6) \
    X(13, "element type", 9) \
    X(14, "branch type", 8) \
    X(15, "attribute type", 7) \
    X(16, "hyperlink type", 10) \
    X(17, "trigger type", 13) \
    X(18, "replica type", 12) \
    X(19, "view private object", 0) \
    X(20, "label type", 11) \
    X(21, "view private object", 0) \
    X(22, "derived object", 0) \
    X(23, "view private object", 0) \
    X(24, "replica", 14) \
    X(25, "view db object", 0) \
    X(26, "derived object", 0) \
    X(27, "activity type", 17) \
    X(28, "activity", 18) \
    X(29, "state type", 19) \
    X(30, "state", 20) \
    X(31, "role", 21) \
    X(32, "user", 22) \
    X(33, "baseline", 23) \
    X(34, "domain", 24) \
    X(35, "component", 38) \
    X(36, "folder", 34) \
    X(37, "project", 35) \
    X(38, "activity", 18) \
    X(39, "stream", 36) \
    X(40, "timeline", 37) \
    X(41, "baseline", 39) \
    X(42, "strm legacy", 18) \
    X(43, "policy", 44) \
    X(44, "rolemap", 45)

// Object-selector kinds.
#define UTL_OBJSEL_KINDS(X) \
    X(0, "**null object selector kind**") \
    X(2, "oid") \
    X(3, "dbid") \
    X(4, "vob") \
    X(5, "hlink") \
    X(6, "pool") \
    X(7, "attype") \
    X(8, "brtype") \
    X(9, "eltype") \
    X(10, "hltype") \
    X(11, "lbtype") \
    X(12, "rptype") \
    X(13, "trtype") \
    X(14, "replica") \
    X(17, "actype") \
    X(18, "activity") \
    X(19, "sttype") \
    X(20, "state") \
    X(21, "role") \
    X(22, "user") \
    X(23, "checkpoint") \
    X(24, "domain") \
    X(25, "login") \
    X(26, "delem") \
    X(27, "felem") \
    X(28, "dver") \
    X(29, "fver") \
    X(30, "dover") \
    X(31, "do") \
    X(32, "branch") \
    X(33, "slink") \
    X(34, "folder") \
    X(35, "project") \
    X(36, "stream") \
    X(37, "anyactivity") \
    X(38, "component") \
    X(39, "baseline") \
    X(40, "wko") \
    X(41, "replicauuid") \
    X(42, "vobuuid") \
    X(43, "sibrep") \
    X(44, "policy") \
    X(45, "rolemap")

// utl_evkind_to_str.
#define UTL_EVKINDS(X) \
    X(0, "**null event kind**") \
    X(1, "create") \
    X(2, "destroy sub-object of") \
    X(3, "checkout") \
    X(5, "lock") \
    X(6, "modify") \
    X(7, "modify meta-data") \
    X(8, "unlock") \
    X(9, "import")

// utl_poolkind_to_str.
#define UTL_POOLKINDS(X) \
    X(0, "**null pool kind**") \
    X(1, "source pool") \
    X(2, "derived pool") \
    X(3, "cleartext pool")

// utl_poolkind_to_name.
#define UTL_POOLKIND_NAMES(X) \
    X(0, "null_pool_kind") \
    X(1, "source") \
    X(2, "derived") \
    X(3, "cleartext")

// utl_occurs_to_str.
#define UTL_OCCURS(X) \
    X(0, "**null occurs**") \
    X(1, "one version per element") \
    X(2, "one version per branch") \
    X(3, "one per version")

// utl_globalness_to_str.
#define UTL_GLOBALNESS(X) \
    X(0, "this VOB (ordinary type)") \
    X(1, "global") \
    X(2, "this VOB (local copy of global type)") \
    X(3, "as is")

// utl_mergetype_to_str.
#define UTL_MERGETYPES(X) \
    X(0, "auto") \
    X(1, "user") \
    X(2, "never") \
    X(3, "copy")

// utl_trkind_to_str.
#define UTL_TRKINDS(X) \
    X(0, "**null trigger kind**") \
    X(1, "pre-operation") \
    X(2, "post-operation")

// utl_traction_kind_to_str.
#define UTL_TRACTION_KINDS(X) \
    X(0, "**null trigger action kind**") \
    X(1, "execute") \
    X(2, "make label") \
    X(3, "make attribute") \
    X(4, "make hyperlink") \
    X(5, "execute (Unix only)") \
    X(6, "execute (Windows only)")

// utl_master_kind_to_str.
#define UTL_MASTER_KINDS(X) \
    X(0, "**null master kind**") \
    X(1, "shared") \
    X(2, "unshared")

// utl_replica_preserve_to_str.
#define UTL_REPLICA_PRESERVE(X) \
    X(1, "identities- and permissions-preserving") \
    X(2, "non-preserving") \
    X(3, "permissions-preserving")

// utl_namegen_rule_to_str.
#define UTL_NAMEGEN_RULES(X) \
    X(0, "**null namegen rule**") \
    X(1, "name always generated") \
    X(2, "name always supplied by user") \
    X(3, "name generated if no user-supplied name")

// utl_mtype_class_to_str.
#define UTL_MTYPE_CLASSES(X) \
    X(0, "null") \
    X(1, "any") \
    X(2, "type") \
    X(4, "version") \
    X(16, "element") \
    X(32, "typed_obj") \
    X(64, "pvob_obj")

// utl_sched_priority_to_str.
#define UTL_SCHED_PRIORITIES(X) \
    X(0, "none") \
    X(10, "lowest") \
    X(20, "very_low") \
    X(30, "lower") \
    X(40, "low") \
    X(50, "medium") \
    X(60, "high") \
    X(70, "higher") \
    X(80, "very_high") \
    X(90, "highest") \
    X(100, "do_not_level")

// Process-rule statuses.
#define UTL_PROCESS_STATUSES(X) \
    X(0, "OK") \
    X(1, "access denied") \
    X(2, "root of activity hierarchy") \
    X(3, "activity for which no process rules applied") \
    X(4, "activity already encountered") \
    X(5, "operation match failed") \
    X(6, "item match failed") \
    X(7, "state match failed") \
    X(8, "user match failed") \
    X(9, "invalid role map") \
    X(10, "invalid when-applies clause type") \
    X(11, "invalid item filter expression") \
    X(12, "invalid item filter operator") \
    X(13, "invalid item filter component") \
    X(14, "invalid state filter type") \
    X(15, "invalid user filter type") \
    X(16, "invalid process variable variable reference in item filter") \
    X(17, "procdef instance mismatch") \
    X(18, "child level match failed") \
    X(19, "invalid child level type") \
    X(20, "invalid this-object type")

// Process-definition operations.
#define UTL_PROCDEF_OPS(X) \
    X(0, "**null procdef op**") \
    X(1, "all") \
    X(2, "create") \
    X(3, "remove") \
    X(4, "modify") \
    X(5, "checkin") \
    X(6, "checkout") \
    X(7, "mklabel") \
    X(8, "setwork") \
    X(9, "setpvar") \
    X(10, "transition") \
    X(11, "jump") \
    X(12, "lock") \
    X(13, "unlock") \
    X(14, "rmlabel") \
    X(15, "mkattr") \
    X(16, "rmattr") \
    X(17, "mktrigger") \
    X(18, "rmtrigger") \
    X(19, "protect") \
    X(20, "uncheckout") \
    X(21, "reserve") \
    X(22, "unreserve") \
    X(23, "chpool") \
    X(24, "add_child") \
    X(25, "move") \
    X(26, "unsetwork")

// Repository storage items.
#define UTL_STG_ITEMS(X) \
    X(0, "unknown item") \
    X(1, "VOB database") \
    X(2, "VOB database logs") \
    X(3, "cleartext pool storage") \
    X(4, "derived object pool storage") \
    X(5, "source pool storage") \
    X(6, "cleartext pool") \
    X(7, "derived object pool") \
    X(8, "source pool") \
    X(9, "reformatting VOB database") \
    X(10, "dumped database files") \
    X(11, "dumping database files") \
    X(12, "VOB identifier") \
    X(13, "replica identifier") \
    X(14, "old VOB database") \
    X(15, "VOB server lock file") \
    X(16, "administration lock file") \
    X(17, "VOB identity directory") \
    X(18, "VOB scrubber parameters file") \
    X(19, "VOB server configuration file") \
    X(20, "VOB group identity file") \
    X(21, "setup log") \
    X(22, "administration data") \
    X(23, "do space data") \
    X(24, "vob space data") \
    X(25, "replication administration ACL database") \
    X(27, "VOB hostname file")

// Properties.
#define UTL_PROPERTIES(X) \
    X(0, "**null property**") \
    X(1, "activities") \
    X(2, "activity") \
    X(3, "actual_effort") \
    X(4, "actual_end") \
    X(5, "actual_start") \
    X(6, "aliases") \
    X(7, "assigned_role") \
    X(8, "assigned_users") \
    X(9, "bl_stream") \
    X(10, "children") \
    X(11, "config_spec") \
    X(12, "checkout_replica") \
    X(13, "component") \
    X(14, "components") \
    X(15, "contains_folders") \
    X(16, "contains_projects") \
    X(17, "contrib_acts") \
    X(18, "contrib_bls") \
    X(19, "crm_database") \
    X(20, "crm_record_id") \
    X(21, "crm_record_type") \
    X(22, "crm_state") \
    X(23, "def_deliver_tgt") \
    X(24, "def_rebase_level") \
    X(25, "depends_on") \
    X(26, "depends_on_closure") \
    X(27, "domain_id") \
    X(28, "DO_kind") \
    X(29, "DO_ref_count") \
    X(30, "dstreams") \
    X(31, "dtsm") \
    X(32, "email") \
    X(33, "flevel") \
    X(34, "folder") \
    X(35, "found_bls") \
    X(36, "fullname") \
    X(37, "group") \
    X(38, "headline") \
    X(39, "hlink") \
    X(40, "implementing_rolemaps") \
    X(41, "initial_bl") \
    X(42, "istream") \
    X(43, "label_status") \
    X(44, "latest_bls") \
    X(45, "locked") \
    X(46, "login_name") \
    X(47, "master") \
    X(48, "member_of") \
    X(49, "member_of_closure") \
    X(50, "mod_comps") \
    X(51, "model") \
    X(52, "msdostext_mode") \
    X(53, "name") \
    X(54, "name_resolver_view") \
    X(55, "non_mod_comps") \
    X(56, "object_kind") \
    X(57, "objects_protected") \
    X(58, "owner") \
    X(59, "parent") \
    X(60, "permissions") \
    X(61, "planned_effort") \
    X(62, "planned_end") \
    X(63, "planned_start") \
    X(64, "plevel") \
    X(65, "plevels") \
    X(66, "policies") \
    X(67, "policy") \
    X(68, "pool") \
    X(69, "predecessor") \
    X(70, "priority") \
    X(71, "process") \
    X(72, "project") \
    X(73, "read_only") \
    X(74, "rec_bls") \
    X(75, "root_dir") \
    X(76, "rep_connectivity") \
    X(77, "replica_name") \
    X(78, "replica_host") \
    X(79, "reqmaster") \
    X(80, "reqmaster_extra") \
    X(81, "rolemap") \
    X(82, "slink_text") \
    X(83, "state") \
    X(84, "stream") \
    X(85, "tasks") \
    X(86, "title") \
    X(87, "triggers") \
    X(88, "trigger_kind") \
    X(89, "type") \
    X(90, "type_constraint") \
    X(91, "type_mastership") \
    X(92, "type_scope") \
    X(93, "universal_selector") \
    X(94, "vermap") \
    X(95, "versions") \
    X(96, "version_predecessor") \
    X(97, "view") \
    X(98, "views") \
    X(99, "vob_replication")

// Operations: code, short name, long name.
#define UTL_OPS(X) \
    X(0, "**null operation kind**", "**null operation kind**") \
    X(1, "MODIFY_TYPE", "any modify type") \
    X(2, "MODIFY_ELEM", "any modify element") \
    X(3, "MODIFY_DATA", "any modify data") \
    X(4, "MODIFY_MD", "any modify meta-data") \
    X(5, "mktype", "make type") \
    X(6, "rmtype", "remove type") \
    X(7, "rntype", "rename type") \
    X(8, "lock", "lock") \
    X(9, "unlock", "unlock") \
    X(10, "checkout", "checkout") \
    X(11, "mkelem", "make element") \
    X(12, "mkbranch", "make branch") \
    X(13, "checkin", "checkin") \
    X(14, "rmelem", "remove element") \
    X(15, "rmbranch", "remove branch") \
    X(16, "rmver", "remove version") \
    X(17, "rmname", "remove name") \
    X(18, "chtype", "change type") \
    X(19, "mklabel", "make label") \
    X(20, "mkattr", "make attribute") \
    X(21, "mkhlink", "make hyperlink") \
    X(22, "mktrigger", "make trigger") \
    X(23, "rmlabel", "remove label") \
    X(24, "rmattr", "remove attribute") \
    X(25, "rmhlink", "remove hyperlink") \
    X(26, "rmtrigger", "remove trigger") \
    X(27, "uncheckout", "uncheckout") \
    X(28, "mkpool", "make pool") \
    X(29, "chpool", "change pool") \
    X(30, "protect", "protect") \
    X(31, "rmdo", "remove derived object") \
    X(32, "lnname", "add name") \
    X(33, "mkslink", "make symbolic link") \
    X(34, "mkdo", "make derived object") \
    X(35, "modtype", "modify type") \
    X(36, "modpool", "modify pool") \
    X(37, "reserve", "reserve checkout") \
    X(38, "rmvob", "remove vob") \
    X(39, "rnpool", "rename pool") \
    X(40, "rmpool", "remove pool") \
    X(41, "unreserve", "unreserve checkout") \
    X(42, "reformatvob", "reformat vob") \
    X(43, "mkvob", "make vob") \
    X(44, "chevent", "change event") \
    X(45, "mkreplica", "make replica") \
    X(46, "rmreplica", "remove replica") \
    X(47, "chreplica", "modify replica") \
    X(48, "rnreplica", "rename replica") \
    X(49, "chmaster", "change master") \
    X(50, "exportsync", "export synchronization") \
    X(51, "importsync", "import synchronization") \
    X(52, "chepoch", "change epoch") \
    X(53, "restorereplica", "restore replica") \
    X(55, "rmslink", "remove symbolic link") \
    X(56, "guard", "set guardian") \
    X(57, "unguard", "remove guardian") \
    X(58, "mkactivity", "make activity") \
    X(59, "mkstate", "make state") \
    X(60, "mkrole", "make role") \
    X(61, "mkuser", "make user") \
    X(62, "mkcheckpoint", "make checkpoint") \
    X(63, "chactivity", "change activity") \
    X(64, "mkdomain", "make domain") \
    X(66, "rename", "rename") \
    X(67, "moddomain", "modify domain") \
    X(68, "setwork", "set work") \
    X(69, "mvactivity", "move activity") \
    X(70, "reconstruct", "reconstruct") \
    X(71, "relocate", "relocate") \
    X(72, "modcheckpoint", "modify checkpoint") \
    X(73, "setpvar", "set process variable") \
    X(74, "store_procdef", "store process definition") \
    X(75, "rmactivity", "remove activity") \
    X(76, "rmcheckpoint", "remove checkpoint") \
    X(77, "moduser", "modify user") \
    X(78, "unsetwork", "unset work") \
    X(79, "mkview", "make view") \
    X(80, "modview", "modify view") \
    X(81, "rmview", "remove view") \
    X(82, "rmdomain", "remove domain") \
    X(83, "rmuser", "remove user") \
    X(84, "rmrole", "remove role") \
    X(85, "rmstate", "remove state") \
    X(86, "raise_family_feature_level", "raise family feature level") \
    X(87, "raise_replica_feature_level", "raise replica feature level") \
    X(88, "STRM", "any STRM") \
    X(89, "deliver_start", "start deliver") \
    X(90, "deliver_complete", "complete deliver") \
    X(91, "deliver_cancel", "cancel deliver") \
    X(92, "rebase_start", "start rebase") \
    X(93, "rebase_complete", "complete rebase") \
    X(94, "rebase_cancel", "cancel rebase") \
    X(95, "setactivity", "set activity") \
    X(96, "mkstream", "make stream") \
    X(97, "chstream", "change stream") \
    X(98, "rmstream", "remove stream") \
    X(99, "mkbl", "make baseline") \
    X(100, "chbl", "change baseline") \
    X(101, "rmbl", "remove baseline") \
    X(102, "mkproject", "make project") \
    X(103, "chproject", "change project") \
    X(104, "rmproject", "remove project") \
    X(105, "mkcomp", "make component") \
    X(106, "rmcomp", "remove component") \
    X(107, "mkfolder", "make folder") \
    X(108, "chfolder", "change folder") \
    X(109, "rmfolder", "remove folder") \
    X(110, "mkbl_complete", "make baselines") \
    X(111, "reqmaster", "reqmaster") \
    X(112, "setactivity_none", "set activity -none") \
    X(113, "deliver_posted_resume", "resume posted deliver") \
    X(114, "modtimeline", "modify timeline") \
    X(115, "modcomp", "modify component") \
    X(116, "setstream", "set stream") \
    X(117, "unsetstream", "unset stream") \
    X(118, "mktimeline", "make timeline") \
    X(119, "rmtimeline", "remove timeline") \
    X(120, "protectvob", "protectvob") \
    X(121, "mktask", "make task") \
    X(122, "rmtask", "remove task") \
    X(123, "mkpolicy", "make policy") \
    X(124, "rmpolicy", "remove policy") \
    X(125, "mkrolemap", "make rolemap") \
    X(126, "rmrolemap", "remove rolemap") \
    X(127, "setrolemap", "set rolemap") \
    X(128, "read_name", "read name") \
    X(129, "read_info", "read info") \
    X(130, "modpolicy", "modify policy") \
    X(131, "modrolemap", "modify rolemap") \
    X(132, "write_info", "write info") \
    X(133, "search_info", "search info") \
    X(134, "getrolemap", "get rolemap")

// Replication-log operations: name, then every code that has it.
#define UTL_OPLOG_OPS(X) \
    X("mkreplica", 1, 77, 140, 169) \
    X("rmreplica", 2, 73) \
    X("modreplica", 3, 78, 138, 168) \
    X("rnreplica", 4) \
    X("mkattype", 5, 81, 141) \
    X("rmattype", 6) \
    X("rmall_of_attype", 7) \
    X("modattype", 8, 87) \
    X("mkbrtype", 9, 82, 142) \
    X("rmbrtype", 10) \
    X("rmall_of_brtype", 11) \
    X("modbrtype", 12, 88) \
    X("mkeltype", 13, 83, 143, 160) \
    X("rmeltype", 14) \
    X("rmall_of_eltype", 15) \
    X("modeltype", 16, 89, 161) \
    X("mkhltype", 17, 84, 144) \
    X("rmhltype", 18) \
    X("rmall_of_hltype", 19) \
    X("modhltype", 20, 72) \
    X("mklbtype", 21, 85, 145) \
    X("rmlbtype", 22) \
    X("rmall_of_lbtype", 23) \
    X("modlbtype", 24, 90) \
    X("mkrptype", 25, 63, 146) \
    X("rmrptype", 26) \
    X("rmall_of_rptype", 27) \
    X("modrptype", 28) \
    X("rntype", 29) \
    X("mkslink", 30, 147) \
    X("mkelem", 31, 76, 148, 214) \
    X("rmelem", 32) \
    X("mkbranch", 33, 139, 170, 218) \
    X("rmbranch", 34) \
    X("rmver", 35) \
    X("checkout", 36, 113, 134, 171, 175) \
    X("uncheckout", 37, 176) \
    X("checkin", 38, 172) \
    X("checkin_do", 39, 173) \
    X("reserve", 40) \
    X("unreserve", 41) \
    X("lnname", 42) \
    X("rmname", 43) \
    X("mklabel", 44) \
    X("rmlabel", 45) \
    X("mkattr", 46) \
    X("rmattr", 47) \
    X("mkhlink", 48, 64, 112, 159) \
    X("rmhlink", 49) \
    X("chtype_elem", 50) \
    X("chtype_branch", 51) \
    X("lock", 52) \
    X("unlock", 53) \
    X("protect", 54, 149) \
    X("chmaster", 55, 75, 217) \
    X("restorereplica", 56) \
    X("ackrestorereplica", 57) \
    X("setwork", 68) \
    X("rename", 71) \
    X("rmslink", 74) \
    X("restore complete", 79) \
    X("chevent", 80) \
    X("mkactype", 92, 150) \
    X("rmactype", 93) \
    X("mkuser", 94, 156) \
    X("modactype", 95) \
    X("mkactivity", 96, 151, 186) \
    X("modactivity", 98, 188) \
    X("mkdomain", 100, 152) \
    X("moddomain", 101) \
    X("mkrole", 102, 153) \
    X("mkstate", 103, 154) \
    X("mksttype", 104, 155) \
    X("rmsttype", 105) \
    X("modsttype", 106) \
    X("chtype_activity", 108) \
    X("mvactivity", 109) \
    X("mkcheckpoint", 110, 157, 167, 174) \
    X("modcheckpoint", 111) \
    X("setpvar", 114) \
    X("store_procdef", 115) \
    X("rmactivity", 116, 187) \
    X("rmcheckpoint", 117) \
    X("modactivity_state", 118) \
    X("modactivity_process", 119) \
    X("moduser", 120) \
    X("unsetwork", 121) \
    X("rmdomain", 125) \
    X("rmuser", 126) \
    X("rmrole", 127) \
    X("rmstate", 128) \
    X("modactivity_cset_modcnt", 129) \
    X("modactivity_cset_list", 130, 164, 196) \
    X("raise_family_feature_level", 131) \
    X("raise_replica_feature_level", 132) \
    X("set_wk_obj", 133) \
    X("mkvermap", 135) \
    X("promotevermap", 136) \
    X("importvermap", 137) \
    X("mkvermap_labels", 162) \
    X("rmvermap_labels", 163) \
    X("elem_set_crde", 165) \
    X("delpvar", 166) \
    X("modstream_cspec", 177) \
    X("mkproject", 178) \
    X("rmproject", 179) \
    X("mktimeline", 180) \
    X("rmtimeline", 181) \
    X("rmfolder", 182) \
    X("mkfolder", 183) \
    X("chfolder", 184) \
    X("chproject", 185) \
    X("setactivity", 189) \
    X("unset_activity", 190) \
    X("setstream", 191) \
    X("unsetstream", 192) \
    X("mkview_stream_db", 193) \
    X("mkcomponent", 194) \
    X("mkbaseline", 195) \
    X("rmcomponent", 197) \
    X("rmbaseline", 198) \
    X("modbaseline_dep_list", 199) \
    X("modbaseline_desc", 200) \
    X("mktask", 201) \
    X("rmtask", 202) \
    X("protectvob", 203) \
    X("mkstream", 204) \
    X("rmstream", 205) \
    X("mkpolicy", 206) \
    X("modpolicy", 207) \
    X("rmpolicy", 209) \
    X("mkrolemap", 210) \
    X("modrolemap", 211) \
    X("setrolemap", 213) \
    X("protectvob_acl", 215) \
    X("modtimeline_list", 216)
