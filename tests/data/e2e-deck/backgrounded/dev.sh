node server.js "$@" & sleep 4
