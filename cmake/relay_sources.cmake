# Sources of the relay and its HTTPS client, compiled into ovela_core.
set(OVELA_RELAY_SOURCES src/relay.cpp src/https_client.cpp)
