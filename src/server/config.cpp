#include "server/config.h"

char* data_dir = nullptr;
char path_insert[path_insert_digits + 1] = {};
const char* password = "";
const char* default_charset = "UTF-8";
const char* footer_link = default_footer_link;
uint16_t listen_port = default_port;
unsigned timeout_seconds = default_timeout_seconds;
