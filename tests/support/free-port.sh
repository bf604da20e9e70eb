# Sourced by the shell tests: free_port prints a TCP port that nothing listens on, or fails.
free_port() {
    local candidate
    for _ in $(seq 50); do
        candidate=$((20000 + RANDOM % 40000))
        if ! ss -Htln "sport = :$candidate" | grep -q .; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}
