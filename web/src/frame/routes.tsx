// The route table. A page joins it when it is built; until then its address redirects to "/".
import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { Navigate, Route, Routes, useParams } from 'react-router';
import HomeRoute from './HomeRoute';

const Home = lazy(() => import('../pages/diagnosis/Home'));
const Transfer = lazy(() => import('../pages/linkage/Transfer'));
const DeviceList = lazy(() => import('../pages/account/DeviceList'));
const DevicePage = lazy(() => import('../pages/account/DevicePage'));
const Locations = lazy(() => import('../pages/account/Locations'));
const Approvals = lazy(() => import('../pages/account/Approvals'));
const WorkHome = lazy(() => import('../pages/account/WorkHome'));
const ManagedHome = lazy(() => import('../pages/account/ManagedHome'));

// The addresses whose pages this build has; a page is added here as it joins the table below.
const builtRoutes = new Set<string>(['/', '/transfer', '/devices', '/locations', '/approvals', '/work', '/managed']);

/** Whether `path` leads to a page of its own rather than back to "/". */
export function routeIsBuilt(path: string): boolean {
  return builtRoutes.has(path);
}

// Root-cause pages by cause number (1 to 10).
const rootCausePages: Record<number, LazyExoticComponent<ComponentType>> = {};

function RootCauseRoute() {
  const { id = '' } = useParams();
  const Cause = rootCausePages[parseInt(id, 10)];
  return Cause ? <Cause /> : <Navigate to="/" replace />;
}

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<HomeRoute home={<Home />} />} />
      <Route path="/rootcause/:id" element={<RootCauseRoute />} />
      <Route path="/transfer" element={<Transfer />} />
      <Route path="/devices" element={<DeviceList />} />
      <Route path="/devices/:deviceId" element={<DevicePage />} />
      <Route path="/locations" element={<Locations />} />
      <Route path="/approvals" element={<Approvals />} />
      <Route path="/work" element={<WorkHome />} />
      <Route path="/managed" element={<ManagedHome />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}
