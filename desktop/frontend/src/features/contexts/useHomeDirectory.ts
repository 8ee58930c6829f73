// The user's home directory for the sidebar's group labels: null until it has
// been read, and when it cannot be read.

import { useEffect, useState } from "react";
import { readHomeDirectory } from "./keys";

export function useHomeDirectory(): string | null {
  const [home, setHome] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    void readHomeDirectory().then((h) => {
      if (!gone) setHome(h);
    });
    return () => {
      gone = true;
    };
  }, []);
  return home;
}
