# Settings module for the tests; fixtures set _CLEAN_IP to the plant-service stand-in.
_CLEAN_IP = "127.0.0.1:9"
